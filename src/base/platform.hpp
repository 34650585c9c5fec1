#pragma once

#include <cstddef>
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

// Memory from the system by whole pages, readable and writable, and back.
// map_pages answers nullptr when the system refuses.
std::size_t page_size();
void* map_pages(std::size_t bytes);
void unmap_pages(void* address, std::size_t bytes);

}  // namespace base
