#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// What differs between the systems the service runs on, in one place: paths
// as the service's callers write them (UTF-8) and as the file system takes
// them, the folders the service keeps its files in, the terminal, and memory
// by whole pages.
namespace base {

// The file system's path for UTF-8 text, and the UTF-8 text of a path. On
// Windows the file system names files in UTF-16; a std::filesystem::path made
// from a std::string there would read the text in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

// The folder holding the running program's executable.
std::filesystem::path program_folder();

// The user's folder for local, non-roaming application data
// (%LOCALAPPDATA%); empty where the system has none such (Linux).
std::filesystem::path local_app_data_folder();

bool stderr_is_terminal();

// The CPUs of the process's affinity mask (taskset, cpusets, job objects); at least 1.
int usable_cpus();

// How many descriptors the process may have open at once (RLIMIT_NOFILE's soft
// limit); 0 where there is no such limit (Windows, or none set).
std::size_t descriptor_limit();

// File descriptors for the same calls on both systems; paths in UTF-8, errors in
// errno. open_for_reading does not block on a FIFO without a writer, and no
// child process inherits what it opens. On Windows read_at and write_at also
// move the descriptor's own position, which pread and pwrite leave alone.
int open_for_reading(const std::string& path);
// Whether fd is open on a regular file; size is then its size in bytes.
bool regular_file_size(int fd, std::int64_t& size);
std::int64_t read_at(int fd, std::uint8_t* bytes, std::size_t count, std::int64_t offset);
std::int64_t write_at(int fd, const std::uint8_t* bytes, std::size_t count, std::int64_t offset);
int close_descriptor(int fd);

// Memory from the system by whole pages, readable and writable, and back.
// map_pages answers nullptr when the system refuses.
std::size_t page_size();
void* map_pages(std::size_t bytes);
void unmap_pages(void* address, std::size_t bytes);

}  // namespace base
