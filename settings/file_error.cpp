#include "settings/file_error.h"

namespace zk {

std::string FileError::headline() const {
    switch (kind) {
        case Kind::cannot_open:
        case Kind::cannot_create_temporary:
            return "Can't open " + path;
        case Kind::unsynced:
            return path;
        default:
            return "Can't write " + path;
    }
}

std::string FileError::message() const {
    return reason.empty() ? headline() : headline() + ": " + reason;
}

std::ostream& operator<<(std::ostream& out, const FileError& error) {
    return out << error.message();
}

}  // namespace zk
