#pragma once

#include "file_chooser.h"

#include <QString>

#include <deque>
#include <optional>

namespace testing_support {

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
        std::optional<QString> answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::deque<std::optional<QString>> answers;
    int asked = 0;
};

} // namespace testing_support
