// Grid files for the tests and benchmarks: a primary image of densities,
// header keywords, more images by name and an EDGES table, written with
// cfitsio as a user's script would.
#ifndef VELMOR_TEST_GRIDFILE_H
#define VELMOR_TEST_GRIDFILE_H

#include <fitsio.h>

#include <string>
#include <utility>
#include <vector>

namespace gridfile {

struct Image {
    Image(std::string n, std::vector<double> d, std::vector<long> a = {})
        : name(std::move(n)), data(std::move(d)), axes(std::move(a))
    {
    }
    std::string name;  // the EXTNAME
    std::vector<double> data;
    std::vector<long> axes;  // empty: those of the primary image
};

struct Grid {
    int bitpix = DOUBLE_IMG;
    std::vector<long> axes;
    std::vector<double> data;
    std::vector<std::pair<std::string, double>> keys;
    std::vector<Image> images;
    bool edges = false;  // an EDGES table of one row, R and Z as vectors
    std::vector<double> rEdges, zEdges;
};

inline Grid Cartesian(int nx, int ny, int nz, const double* box, std::vector<double> data)
{
    Grid g;
    g.axes = {nx, ny, nz};
    g.data = std::move(data);
    const char* names[6] = {"XMIN", "XMAX", "YMIN", "YMAX", "ZMIN", "ZMAX"};
    for (int i = 0; i < 6; ++i) g.keys.push_back({names[i], box[i]});
    return g;
}

inline Grid Cylindrical(int nr, int nz, const double* box, std::vector<double> data)
{
    Grid g;
    g.axes = {nr, nz};
    g.data = std::move(data);
    const char* names[4] = {"RMIN", "RMAX", "ZMIN", "ZMAX"};
    for (int i = 0; i < 4; ++i) g.keys.push_back({names[i], box[i]});
    return g;
}

// False when cfitsio could not write it.
inline bool Write(const std::string& path, const Grid& g)
{
    fitsfile* f = nullptr;
    int status = 0;
    const std::string over = "!" + path;
    fits_create_file(&f, over.c_str(), &status);
    std::vector<long> axes = g.axes;
    fits_create_img(f, g.bitpix, static_cast<int>(axes.size()), axes.data(), &status);
    for (const auto& key : g.keys) {
        double v = key.second;
        fits_write_key(f, TDOUBLE, key.first.c_str(), &v, nullptr, &status);
    }
    std::vector<double> data = g.data;
    if (!data.empty())
        fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(data.size()), data.data(), &status);
    for (const Image& image : g.images) {
        std::vector<long> ax = image.axes.empty() ? g.axes : image.axes;
        fits_create_img(f, DOUBLE_IMG, static_cast<int>(ax.size()), ax.data(), &status);
        fits_write_key(f, TSTRING, "EXTNAME", const_cast<char*>(image.name.c_str()), nullptr,
                       &status);
        std::vector<double> d = image.data;
        fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(d.size()), d.data(), &status);
    }
    if (g.edges) {
        const std::string rForm = std::to_string(g.rEdges.size()) + "D";
        const std::string zForm = std::to_string(g.zEdges.size()) + "D";
        char* names[2] = {const_cast<char*>("R"), const_cast<char*>("Z")};
        char* forms[2] = {const_cast<char*>(rForm.c_str()), const_cast<char*>(zForm.c_str())};
        char* units[2] = {const_cast<char*>("pc"), const_cast<char*>("pc")};
        fits_create_tbl(f, BINARY_TBL, 1, 2, names, forms, units, "EDGES", &status);
        std::vector<double> r = g.rEdges, z = g.zEdges;
        fits_write_col(f, TDOUBLE, 1, 1, 1, static_cast<LONGLONG>(r.size()), r.data(), &status);
        fits_write_col(f, TDOUBLE, 2, 1, 1, static_cast<LONGLONG>(z.size()), z.data(), &status);
    }
    fits_close_file(f, &status);
    return status == 0;
}

// A cube of n^3 cells over [-1, 1]^3 pc holding `density` in the cells
// whose centres lie within `radius` of the origin.
inline Grid VoxelSphere(int n, double radius, double density)
{
    std::vector<double> rho(static_cast<size_t>(n) * n * n, 0.0);
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const double c[3] = {-1 + (x + 0.5) * 2 / n, -1 + (y + 0.5) * 2 / n,
                                     -1 + (z + 0.5) * 2 / n};
                if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] <= radius * radius)
                    rho[x + n * (y + static_cast<size_t>(n) * z)] = density;
            }
    const double box[6] = {-1, 1, -1, 1, -1, 1};
    return Cartesian(n, n, n, box, rho);
}

}  // namespace gridfile

#endif
