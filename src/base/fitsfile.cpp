#include "base/fitsfile.h"

#include <algorithm>
#include <cstdlib>

std::string FitsError(int status)
{
    char text[FLEN_STATUS] = "";
    fits_get_errstatus(status, text);
    std::string why = text;
    char message[FLEN_ERRMSG];
    if (fits_read_errmsg(message)) why += std::string(": ") + message;
    while (fits_read_errmsg(message)) {}
    return why;
}

void Key(fitsfile* f, const char* name, double value, const char* comment, int& status)
{
    fits_write_key_dbl(f, name, value, -17, comment, &status);  // round trip
}
void Key(fitsfile* f, const char* name, long long value, const char* comment, int& status)
{
    fits_write_key(f, TLONGLONG, name, &value, comment, &status);
}
void Key(fitsfile* f, const char* name, const std::string& value, const char* comment, int& status)
{
    fits_write_key(f, TSTRING, name, const_cast<char*>(value.c_str()), comment, &status);
}

MemoryFits::MemoryFits() : Size(2880 * 4)
{
    Memory = malloc(Size);
    fits_create_memfile(&Fits, &Memory, &Size, 2880 * 64, realloc, &TheStatus);
}

MemoryFits::~MemoryFits()
{
    if (Fits) {
        int ignored = 0;
        fits_close_file(Fits, &ignored);
    }
    free(Memory);
}

std::string MemoryFits::Bytes(std::string& error)
{
    LONGLONG head = 0, start = 0, end = 0;
    fits_get_hduaddrll(Fits, &head, &start, &end, &TheStatus);
    const int before = TheStatus;
    fits_close_file(Fits, &TheStatus);
    Fits = nullptr;
    if (!TheStatus) TheStatus = before;
    if (TheStatus) {
        error = FitsError(TheStatus);
        return std::string();
    }
    // The file ends with its last data unit, padded to whole records.
    const size_t length = static_cast<size_t>((end + 2879) / 2880 * 2880);
    return std::string(static_cast<const char*>(Memory), std::min(length, Size));
}
