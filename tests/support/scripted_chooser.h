#pragma once

#include "file_chooser.h"

#include <QString>

#include <deque>
#include <optional>

namespace tarnel::testing_support {

// Answers the window's open-file dialog with the answers a test queued:
// a path for OK, nullopt for Cancel. With none queued it cancels.
class ScriptedChooser : public FileChooser
{
public:
    std::optional<QString> ChooseFile(QWidget* /*owner*/) override
    {
        ++asked;
        if (answers.empty())
            return std::nullopt;
        // Taken apart so that no optional is copied: GCC's flow analysis takes that copy for uninitialised.
        const bool cancelled = !answers.front().has_value();
        const QString path = answers.front().value_or(QString());
        answers.pop_front();
        if (cancelled)
            return std::nullopt;
        return path;
    }

    std::deque<std::optional<QString>> answers;
    int asked = 0;
};

} // namespace tarnel::testing_support
