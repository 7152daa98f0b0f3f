/*
 * Builds FITS files in a memory buffer and hands them on as bytes for a single save to disk. The
 * writers pass one cfitsio status along, so a chain of calls needs no test after each: the first
 * failure makes the rest do nothing. MemoryFits owns the buffer and the open file; Bytes() comes
 * last, since it closes the file.
 */
#include "base/fitsfile.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "base/messages.h"
#include "base/savefile.h"

std::string FitsError(int status)
{
    char text[FLEN_STATUS] = "";
    fits_get_errstatus(status, text);
    std::string why = text;
    // The oldest message belongs to the first failure. The rest of cfitsio's message stack is
    // drained so that a later error does not quote them.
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

void WriteStokesTable(fitsfile* f, const char* name, int rows, int perRow, const char* unit,
                      const std::function<double(int row, int k, int q)>& value, int& status)
{
    if (status) return;
    char* names[] = {const_cast<char*>("IOUT"), const_cast<char*>("QOUT"),
                     const_cast<char*>("UOUT"), const_cast<char*>("VOUT")};
    // A perRow of 3 gives the form "3D", a cell of three doubles.
    std::string form = std::to_string(perRow) + "D", units = unit;
    char* forms[] = {&form[0], &form[0], &form[0], &form[0]};
    char* unitsOf[] = {&units[0], &units[0], &units[0], &units[0]};
    fits_create_tbl(f, BINARY_TBL, rows, 4, names, forms, unitsOf, const_cast<char*>(name),
                    &status);
    // Cells lie row after row: with perRow 3, row 2 and k 1 land at index 7. cfitsio runs on into
    // the next row when a cell is full, so one call writes the whole column.
    std::vector<double> column(static_cast<size_t>(rows) * perRow);
    for (int q = 0; q < 4; ++q) {
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < perRow; ++k)
                column[static_cast<size_t>(r) * perRow + k] = value(r, k, q);
        fits_write_col(f, TDOUBLE, q + 1, 1, 1, static_cast<LONGLONG>(column.size()), column.data(),
                       &status);
    }
}

bool SaveFits(const std::string& path, const std::string& what,
              const std::function<std::string(std::string& error)>& make)
{
    std::string error;
    const std::string bytes = make(error);
    if (bytes.empty()) {
        std::cerr << "Error - cannot make " << what << " '" << Printable(path) << "': " << error
                  << "!\n";
        return false;
    }
    return SaveOrSay(path, what, [&bytes](std::ostream& out) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    });
}

MemoryFits::MemoryFits() : Size(2880 * 4)
{
    Memory = malloc(Size);
    // cfitsio updates Memory and Size through these pointers whenever it grows the buffer, so the
    // object must stay where it is.
    fits_create_memfile(&Fits, &Memory, &Size, 2880 * 64, realloc, &TheStatus);
}

MemoryFits::~MemoryFits()
{
    // Fits is null once Bytes() has closed the file. The buffer remains the object's to free
    // either way.
    if (Fits) {
        int ignored = 0;
        fits_close_file(Fits, &ignored);
    }
    free(Memory);
}

std::string MemoryFits::Bytes(std::string& error)
{
    LONGLONG head = 0, start = 0, end = 0;
    // The end of the data must be asked for while the file is still open.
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
    // The buffer grows in steps of 64 records, so Size can exceed the file's length.
    return std::string(static_cast<const char*>(Memory), std::min(length, Size));
}
