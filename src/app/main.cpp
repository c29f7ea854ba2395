#include "app/shell/app.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv)
{
#ifdef __GLIBC__
    // Listing a large archive makes hundreds of thousands of small allocations on worker threads, whose heaps
    // glibc grows 128 KB at a time with a system call each: they grow 16 MB at a time. Setting the pad fixes the
    // threshold for mapping large blocks, so it is set where glibc's own moving threshold stops rising.
    mallopt(M_TOP_PAD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
    return kt::run(argc, argv);
}
