/*
 * Works out memory sizes in double, so that products of large bin counts cannot overflow an
 * integer type.
 */
#include "base/memory.h"

#include <unistd.h>

double GridBytes(double thetaBins, double phiBins, double res)
{
    return thetaBins * phiBins * res * 4 * sizeof(double);
}

double PhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<double>(pages) * size : 0;
}
