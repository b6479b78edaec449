#pragma once
// Whole-file reading and all-or-nothing writing. Paths are std::filesystem::path so that Windows
// goes through the wide-character interfaces.

#include "xls/base/byte_writer.h"
#include "xls/base/file_buffer.h"
#include "xls/base/file_head.h"
#include "xls/base/stream_out.h"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace xls {

// Throws Error(Io) naming the file and the cause. Opens without waiting (a FIFO is refused, not
// waited on); a device is read until it ends, whatever size it reports; past 4 GB nothing is read.
Bytes read_file(const std::filesystem::path& path);

// A file's bytes, into a buffer that is not zeroed before the read. The first `head_size` bytes
// (512 at most) are read first and judged by `check`: a file it reads no further gives only those,
// one past its limit is refused before the rest is read.
FileBuffer read_file_buffer(const std::filesystem::path& path, size_t head_size, HeadCheck check);

// Writes through a temporary file beside `target` and renames it over the target, so that the
// target is either its old self or the complete new file. Throws Error(Io); leaves no temporary.
// The file being written by the body: appended to in order, and bytes already written set again
// (a stream's target, so a stream can be written straight into it).
using FileWriter = StreamOut::Target;
using FileBody = std::function<void(FileWriter& file)>;
void write_file_atomically_with(const std::filesystem::path& target, const FileBody& body);

// The path as UTF-8, for messages and names made from it. Throws Error(InvalidArgument) for a path
// without a UTF-8 form (a lone surrogate on Windows).
std::string path_to_utf8(const std::filesystem::path& path);

// What a failed file-system call means for the user ("没有访问权限", "磁盘空间不足"); `fallback` with
// the code where the cause has no words of its own.
std::string io_error_cause(const std::error_code& error, const char* fallback);

} // namespace xls
