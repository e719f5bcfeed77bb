#pragma once
// The program's own machine code on 2 MiB pages.
//
// A command's round trip runs a few hundred kilobytes of the service's code
// after its processor ran the client, the child and its exec: on 4 KiB pages
// every one of those pages costs a walk of the page tables again, which on a
// virtual machine is twice as deep. One huge page holds all of it.

#include <cstddef>

#include "util/result.h"

namespace nimbrel {

// Replaces the mapping of the program's code with an anonymous copy on
// transparent huge pages, at the same address, and returns how many bytes
// the copy spans. Works only where the linker aligned the code to 2 MiB (the
// build asks for that), the kernel offers huge pages on request and may map
// anonymous memory executable; otherwise it leaves the code as it is and
// fails, saying why. Call it at start-up, before any thread exists: no other
// thread may run code while its pages are swapped.
Result<std::size_t> move_code_to_huge_pages();

}  // namespace nimbrel
