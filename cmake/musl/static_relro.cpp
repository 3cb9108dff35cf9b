// Read-only after relocation for a program linked statically against musl, which relocates a
// static position-independent program itself but, unlike glibc, leaves its RELRO segment (the
// relocated pointers of .data.rel.ro, .init_array and the GOT) writable. Linked into the musl
// builds only (cmake/link_choice.cmake); the first constructor to run makes it read-only.
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <cstdint>

namespace {

int ProtectRelro(dl_phdr_info* info, std::size_t, void*) {
  const std::uintptr_t page = getauxval(AT_PAGESZ);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_GNU_RELRO || page == 0)
      continue;
    // Whole pages only, as glibc's loader does: the segment ends on a page boundary, and the
    // page of its start holds nothing that is written later.
    const std::uintptr_t start = (info->dlpi_addr + header.p_vaddr) & ~(page - 1);
    const std::uintptr_t end = (info->dlpi_addr + header.p_vaddr + header.p_memsz) & ~(page - 1);
    if (end > start)
      mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ);
  }
  return 1;  // the program itself is the only object
}

__attribute__((constructor(101))) void ProtectRelroAtStart() {
  dl_iterate_phdr(ProtectRelro, nullptr);
}

}  // namespace
