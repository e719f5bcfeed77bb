#include "util/code_pages.h"

#include <link.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "util/posix_error.h"

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; older kernels answer EINVAL, which is harmless
#endif

namespace nimbrel {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

std::uintptr_t round_up(std::uintptr_t address) {
  return (address + kHugePage - 1) & ~(kHugePage - 1);
}

void* as_pointer(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

struct CodeSegment {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::uintptr_t next = UINTPTR_MAX;  // where the segment after it begins
};

// The program's executable segment. The program is the first object listed.
int find_code(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& code = *static_cast<CodeSegment*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0) {
      code.begin = info->dlpi_addr + header.p_vaddr;
      code.end = code.begin + header.p_memsz;
    }
  }
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD && begin >= code.end && begin < code.next) code.next = begin;
  }
  return 1;
}

// "always" or "madvise": a region that asks gets huge pages.
bool huge_pages_on_request() {
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(file, modes);
  return modes.find("[always]") != std::string::npos ||
         modes.find("[madvise]") != std::string::npos;
}

}  // namespace

Result<std::size_t> move_code_to_huge_pages() {
  CodeSegment code;
  dl_iterate_phdr(find_code, &code);
  if (code.begin == 0) return Failure{"the program's code segment was not found"};
  if (code.begin % kHugePage != 0) return Failure{"the code does not start on a 2 MiB boundary"};
  // The last huge page runs past the code, into the gap the alignment left.
  const std::uintptr_t end = round_up(code.end);
  if (end > code.next) return Failure{"the code's last 2 MiB would cover the next segment"};
  if (!huge_pages_on_request()) return Failure{"the kernel gives no huge pages on request"};
  const std::size_t size = end - code.begin;

  // The copy is built on a huge-page boundary, in room trimmed to just it.
  void* room = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return Failure{posix_error("mmap", errno)};
  const auto room_begin = reinterpret_cast<std::uintptr_t>(room);
  const std::uintptr_t room_end = room_begin + size + kHugePage;
  const std::uintptr_t copy = round_up(room_begin);
  if (copy > room_begin) munmap(room, copy - room_begin);
  if (room_end > copy + size) munmap(as_pointer(copy + size), room_end - (copy + size));

  // Each step says what failed, and the copy goes before the failure returns.
  const auto undone = [&](std::string_view step) {
    Failure failure{posix_error(step, errno)};
    munmap(as_pointer(copy), size);
    return failure;
  };
  if (madvise(as_pointer(copy), size, MADV_HUGEPAGE) != 0) return undone("madvise");
  std::memcpy(as_pointer(copy), as_pointer(code.begin), code.end - code.begin);
  if (mprotect(as_pointer(copy), size, PROT_READ | PROT_EXEC) != 0) return undone("mprotect");
  // Where the first touch could not get a huge page, ask once more now.
  madvise(as_pointer(copy), size, MADV_COLLAPSE);
  // The copy takes the code's place in one step: the bytes at every address
  // stay the same, so this very function goes on running in the copy.
  if (mremap(as_pointer(copy), size, size, MREMAP_MAYMOVE | MREMAP_FIXED,
             as_pointer(code.begin)) == MAP_FAILED) {
    return undone("mremap");
  }
  return size;
}

}  // namespace nimbrel
