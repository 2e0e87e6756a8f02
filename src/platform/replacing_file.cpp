#include "platform/replacing_file.h"

#include <unistd.h>

#include <utility>

#include "platform/fs.h"
#include "platform/temp_name.h"

namespace morvid {

Result<ReplacingFile> ReplacingFile::create(const std::string& target) {
  std::string temp = temp_path_beside(target);
  File file = MORVID_TRY(File::open(temp, OpenMode::CreateNew));
  return ReplacingFile(std::move(file), target, std::move(temp));
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : file_(std::move(other.file_)), target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})),
      offset_(other.offset_), committed_(other.committed_) {}

ReplacingFile::~ReplacingFile() {
  if (committed_ || temp_.empty()) return;  // committed, or moved from
  if (file_.is_open()) file_.close();
  ::unlink(temp_.c_str());
}

Status ReplacingFile::append(std::string_view bytes) {
  MORVID_TRY(file_.write_at(offset_, bytes.data(), bytes.size()));
  offset_ += bytes.size();
  return {};
}

Status ReplacingFile::commit() {
  MORVID_TRY(file_.sync());
  file_.close();
  MORVID_TRY(rename_path(temp_, target_));
  committed_ = true;
  return sync_directory(parent_directory(target_));
}

}  // namespace morvid
