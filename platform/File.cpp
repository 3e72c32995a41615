#include "platform/Files.h"

namespace platform {

// The handle is -1 when no file is open, on every platform.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Drop();  // the file given up; what was written is checked where it matters
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() { Drop(); }

NewFile::NewFile(NewFile&& other) noexcept : file_(std::move(other.file_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    Discard();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

NewFile::~NewFile() { Discard(); }

bool NewFile::CreateLike(const std::string& path, File& model, NewFile& file, FileIdentity& made) {
  file.Discard();
  if (!File::CreateLike(path, model, file.file_, made)) return false;
  file.path_ = path;
  return true;
}

void NewFile::Discard() {
  // Best effort: the file is unwanted, and the rollback looks at the names.
  file_.Drop();
  if (!path_.empty()) {
    static_cast<void>(Delete(path_));
    path_.clear();
  }
}

}  // namespace platform
