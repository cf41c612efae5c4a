// What a transfer does with a destination that already exists, read once from the command's
// arguments: "skip" and "resume" mean what they say, anything else (or nothing) overwrites.
#pragma once
#include <optional>
#include <string>

namespace quillora {

struct ConflictAction {
    enum class Kind { Overwrite, Skip, Resume };

    Kind kind = Kind::Overwrite;
    std::optional<std::string> given;  // the text as the caller sent it, for the logs

    static ConflictAction parse(std::optional<std::string> text) {
        ConflictAction action{Kind::Overwrite, std::move(text)};
        if (action.given == "skip")
            action.kind = Kind::Skip;
        else if (action.given == "resume")
            action.kind = Kind::Resume;
        return action;
    }
    bool skip() const { return kind == Kind::Skip; }
    bool resume() const { return kind == Kind::Resume; }
};

}  // namespace quillora
