#include "base/platform.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <delayimp.h>
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
namespace {

// onnxruntime.dll is delay-loaded: the loader would otherwise refuse to start
// the program with a dialog that names a DLL a user has never heard of. The
// usual reason is a missing Visual C++ runtime, which the DLL imports.
FARPROC WINAPI report_unloadable_dll(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliFailLoadLib) return nullptr;
  const bool runtime_present = LoadLibraryW(L"vcruntime140.dll") != nullptr && LoadLibraryW(L"msvcp140.dll") != nullptr;
  char message[512];
  if (!runtime_present) {
    std::snprintf(message, sizeof message,
                  "%s needs the Microsoft Visual C++ 2015-2022 Redistributable (x64), which is not installed. "
                  "Install it (vc_redist.x64.exe from Microsoft) and start the program again.",
                  info->szDll);
  } else {
    std::snprintf(message, sizeof message, "%s can't be loaded (Windows error %lu): it belongs beside the program.",
                  info->szDll, static_cast<unsigned long>(info->dwLastError));
  }
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  // A program without a console (the service) has no other way to say it.
  if (GetConsoleWindow() == nullptr) MessageBoxA(nullptr, message, "Lumaris", MB_OK | MB_ICONERROR);
  ExitProcess(3);
}

}  // namespace

extern "C" {
PfnDliHook __pfnDliFailureHook2 = report_unloadable_dll;
}
#endif

namespace base {

#ifdef _WIN32

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::filesystem::path program_folder() {
  std::vector<wchar_t> name(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) throw std::runtime_error("can't find the program's own file");
    if (length < name.size()) return std::filesystem::path(std::wstring(name.data(), length)).parent_path();
    name.resize(name.size() * 2);
  }
}

std::filesystem::path local_app_data_folder() {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  std::filesystem::path path;
  if (SUCCEEDED(result)) path = folder;
  CoTaskMemFree(folder);
  return path;
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

int usable_cpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  return std::max(1, std::popcount(static_cast<std::uint64_t>(process)));
}

// Sockets are handles, which no such limit counts.
std::size_t descriptor_limit() { return 0; }

std::size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

int open_for_reading(const std::string& path) {
  return ::_wopen(path_from_utf8(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

bool regular_file_size(int fd, std::int64_t& size) {
  struct _stat64 status {};
  if (::_fstat64(fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return false;
  size = status.st_size;
  return true;
}

namespace {

// ReadFile and WriteFile at an offset: the OVERLAPPED offset of a synchronous handle.
OVERLAPPED at_offset(std::int64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  overlapped.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return overlapped;
}

constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

}  // namespace

std::int64_t read_at(int fd, std::uint8_t* bytes, std::size_t count, std::int64_t offset) {
  OVERLAPPED overlapped = at_offset(offset);
  DWORD done = 0;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (ReadFile(handle, bytes, static_cast<DWORD>(std::min(count, kLargestTransfer)), &done, &overlapped)) return done;
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  errno = EIO;
  return -1;
}

std::int64_t write_at(int fd, const std::uint8_t* bytes, std::size_t count, std::int64_t offset) {
  OVERLAPPED overlapped = at_offset(offset);
  DWORD done = 0;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (WriteFile(handle, bytes, static_cast<DWORD>(std::min(count, kLargestTransfer)), &done, &overlapped)) return done;
  errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
  return -1;
}

int close_descriptor(int fd) { return ::_close(fd); }

void* map_pages(std::size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void unmap_pages(void* address, std::size_t) { VirtualFree(address, 0, MEM_RELEASE); }

#else

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string utf8_of(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path program_folder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

std::filesystem::path local_app_data_folder() { return {}; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

int usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(1, CPU_COUNT(&cpus));
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

int open_for_reading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool regular_file_size(int fd, std::int64_t& size) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  size = status.st_size;
  return true;
}

std::int64_t read_at(int fd, std::uint8_t* bytes, std::size_t count, std::int64_t offset) {
  return ::pread(fd, bytes, count, static_cast<off_t>(offset));
}

std::int64_t write_at(int fd, const std::uint8_t* bytes, std::size_t count, std::int64_t offset) {
  return ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
}

int close_descriptor(int fd) { return ::close(fd); }

void* map_pages(std::size_t bytes) {
  void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return address == MAP_FAILED ? nullptr : address;
}

void unmap_pages(void* address, std::size_t bytes) { munmap(address, bytes); }

#endif

}  // namespace base
