#pragma once

#include "message_boxes.h"

#include <QString>

#include <functional>
#include <vector>

namespace tarnel::testing_support {

// Answers the window's message boxes at once and remembers them.
class RecordingBoxes : public MessageBoxes
{
public:
    struct Box
    {
        QString text;
        QString caption;
        BoxIcon icon;
    };

    void Show(QWidget* /*owner*/, const QString& text, const QString& caption, BoxIcon icon) override
    {
        shown.push_back({text, caption, icon});
        if (whileOpen)
            whileOpen(shown.back());
    }

    std::vector<QString> Texts() const
    {
        std::vector<QString> texts;
        for (const Box& box : shown)
            texts.push_back(box.text);
        return texts;
    }

    std::vector<Box> shown;
    // Runs while a box is "open", before the operator closes it.
    std::function<void(const Box&)> whileOpen;
};

} // namespace tarnel::testing_support
