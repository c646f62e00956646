// What went wrong with a file, as data: every operation on the settings and standard files
// gives its result or a FileError, and the programs decide where the message goes.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace zk {

// What went wrong with a file, and which file.
struct FileError {
    enum class Kind {
        cannot_open,              // missing, unreadable, not a regular file, a refused link
        read_only,                // the user may not write it, as a DOS read-only file
        busy,                     // another program kept its folder locked past the limit
        cannot_create_temporary,  // path is the temporary file
        cannot_write,             // writing, syncing or renaming the new content failed
        changed,                  // the file was replaced or written while it was worked on
        exists,                   // a new file's name was taken, before or meanwhile
        unsynced,                 // the change is in place, but its folder could not be synced
    };
    Kind kind = Kind::cannot_open;
    std::string path;
    std::string reason;  // in words; empty where the message names the path only

    // "Can't open PATH" for what could not be opened or created, "Can't write PATH" for the
    // rest: the programs' own line; the path alone for a change that is in place.
    std::string headline() const;
    // The headline and, when there is one, ": reason".
    std::string message() const;

    friend bool operator==(const FileError&, const FileError&) = default;
};

// The message, as a failure is shown where a stream takes it (a failed test, say).
std::ostream& operator<<(std::ostream& out, const FileError& error);

// A value, or the FileError that kept it from being had; FileResult<> is done, or the error.
template <class T = void>
class [[nodiscard]] FileResult {
  public:
    FileResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    FileResult(FileError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }

    const FileError& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, FileError> state_;
};

template <>
class [[nodiscard]] FileResult<void> {
  public:
    FileResult() = default;
    FileResult(FileError error) : error_(std::move(error)) {}

    bool has_value() const { return !error_; }
    explicit operator bool() const { return has_value(); }

    const FileError& error() const { return *error_; }

  private:
    std::optional<FileError> error_;
};

// "done", or the error's message.
template <class T>
std::ostream& operator<<(std::ostream& out, const FileResult<T>& result) {
    if (result)
        return out << "done";
    return out << result.error();
}

}  // namespace zk
