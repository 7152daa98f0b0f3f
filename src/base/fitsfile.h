// FITS files made in memory with cfitsio and saved whole: the key writers
// and the error text that every FITS file of a run shares.
#ifndef VELMOR_FITSFILE_H
#define VELMOR_FITSFILE_H

#include <fitsio.h>

#include <functional>
#include <string>

// The library's status and message of the first failure; later calls do
// nothing once status is set.
std::string FitsError(int status);

// Header keys; doubles are written so that they read back to the bit.
void Key(fitsfile* f, const char* name, double value, const char* comment, int& status);
void Key(fitsfile* f, const char* name, long long value, const char* comment, int& status);
void Key(fitsfile* f, const char* name, const std::string& value, const char* comment, int& status);

// A binary table `name` of `rows` rows and the columns IOUT, QOUT, UOUT,
// VOUT of `perRow` doubles each in `unit`: value(row, k, q) for Stokes q.
void WriteStokesTable(fitsfile* f, const char* name, int rows, int perRow, const char* unit,
                      const std::function<double(int row, int k, int q)>& value, int& status);

// Saves the FITS file that `make` builds (its bytes, or empty with the
// reason in its argument) to `path` whole or not at all; false after one
// line on standard error that names it a `what` ("image file").
bool SaveFits(const std::string& path, const std::string& what,
              const std::function<std::string(std::string& error)>& make);

// A FITS file built in memory. Open() makes it; Bytes() closes it and gives
// the file's bytes, or empty with the reason in `error`.
class MemoryFits {
public:
    MemoryFits();
    ~MemoryFits();
    MemoryFits(const MemoryFits&) = delete;
    MemoryFits& operator=(const MemoryFits&) = delete;

    fitsfile* File() { return Fits; }
    int& Status() { return TheStatus; }
    std::string Bytes(std::string& error);

private:
    void* Memory = nullptr;
    size_t Size = 0;
    fitsfile* Fits = nullptr;
    int TheStatus = 0;
};

#endif
