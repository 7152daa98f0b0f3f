// A medium given cell by cell: densities on a 3-D Cartesian mesh or on an
// axisymmetric (R, z) mesh, read from a FITS file, and the walks of a ray
// through them. Lengths are in pc, densities as the file holds them (the
// caller scales them), velocities in km/s.
//
// A point on a face between two cells belongs to the cell above it (the
// one of the larger index); the box and the annulus are closed, so a point
// on the outer faces belongs to the outermost cells.
#ifndef VELMOR_GRID_H
#define VELMOR_GRID_H

#include <cstdint>
#include <string>
#include <vector>

class DensityGrid {
public:
    enum MeshKind { CartesianMesh, CylindricalMesh };

    // Reads a grid file. Empty on success, else why not (the text names the
    // file); the grid is then left empty. `memory`: the bytes the grid may
    // take (0: no limit); a grid beyond it is refused with the bytes it needs.
    std::string Read(const std::string& path, double memory);

    // Grids from arrays, for tests and tools. Cells run x (or R) fastest;
    // `box` is xmin, xmax, ymin, ymax, zmin, zmax; `second` may be empty.
    void SetCartesian(const int* cells, const double* box, std::vector<double> first,
                      std::vector<double> second = {});
    void SetCylindrical(std::vector<double> rEdges, std::vector<double> zEdges,
                        std::vector<double> first, std::vector<double> second = {});
    // Per-cell velocities (vx, vy, vz or vR, vphi, vz), each of Cells() values.
    void SetVelocity(std::vector<double> v0, std::vector<double> v1, std::vector<double> v2);

    bool Empty() const { return NumCells == 0; }
    MeshKind Mesh() const { return Kind; }
    // Cells along x, y, z (R, 1, z on the (R, z) mesh).
    int CellsAlong(int axis) const { return Num[axis]; }
    int64_t Cells() const { return NumCells; }
    bool HasSecond() const { return PerCell == 2; }
    bool HasVelocity() const { return !Vel[0].empty(); }
    bool StoredAsFloat() const { return !DenseF.empty(); }
    // The box that holds the grid: xmin, xmax, ymin, ymax, zmin, zmax.
    const double* Box() const { return Bounds; }
    // The edges of the cells along an axis (R on the (R, z) mesh for 0, z for 2).
    const std::vector<double>& Edges(int axis) const { return Edge[axis]; }
    // The bytes the grid holds.
    double Bytes() const;
    // A digest of the file's bytes (0 for a grid from arrays).
    uint64_t FileDigest() const { return Digest; }

    // The cell holding a point, or -1 outside the grid.
    int64_t CellAt(const double* p) const;
    double FirstAt(int64_t cell) const;
    double SecondAt(int64_t cell) const;
    double CellVolume(int64_t cell) const;  // pc^3
    // The velocity of the cell's matter at point p of it (km/s): per-cell
    // components turned to the point's azimuth on the (R, z) mesh.
    void VelocityAt(int64_t cell, const double* p, double* v) const;
    // Sum over cells of density x volume, and the mass-weighted mean
    // density (sum n^2 V / sum n V; 0 for an empty medium), of one medium.
    double Mass(bool second) const;
    double MeanDensity(bool second) const;

    // The optical depth along p + t dir, 0 <= t <= length, where the
    // opacity per pc of a cell is k[0] first + k[1] second, and `base`
    // more everywhere on the way (in the grid or not: the uniform media
    // around it). dir is a unit vector. Allocates nothing.
    double OpticalDepth(const double* p, const double* dir, double length, const double* k,
                        double base = 0) const;
    // The distance along the same ray at which the optical depth `tau` is
    // reached; `length` when it is not, with `depth` then the depth of the
    // whole way (else `tau`).
    double DistanceAt(const double* p, const double* dir, double length, const double* k,
                      double tau, double& depth, double base = 0) const;
    // The part of p + t dir, 0 <= t <= length, inside the grid's outer
    // border (box, or cylinder and slab): false when none.
    bool Clip(const double* p, const double* dir, double length, double& t0, double& t1) const;

    // The side of a block of the coarse occupancy level, in cells.
    static constexpr int BlockSide = 4;

private:
    void Finish();
    // Inside the outer border, t0..t1: true once the tally's target is
    // reached. A cell's densities are a[per * cell] and b[per * cell].
    template <typename T, bool Two>
    bool WalkCartesian(const T* a, const T* b, int per, const double* p, const double* d, double t0,
                       double t1, const double* k, struct GridDepth& tally) const;
    template <typename T, bool Two>
    bool WalkCylinder(const T* a, const T* b, int per, const double* p, const double* d, double t0,
                      double t1, const double* k, struct GridDepth& tally) const;
    template <typename T>
    bool WalkWith(const T* dense, const double* p, const double* d, double t0, double t1,
                  const double* k, struct GridDepth& tally) const;
    void Store(std::vector<double> first, std::vector<double> second);
    double Walk(const double* p, const double* d, double length, const double* k, double base,
                double target, double& depth) const;
    bool BlockEmpty(int64_t block) const { return !Occupied[block]; }

    MeshKind Kind = CartesianMesh;
    int Num[3] = {0, 0, 0};
    int64_t NumCells = 0;
    double Bounds[6] = {0, 0, 0, 0, 0, 0};
    std::vector<double> Edge[3];
    double InvWidth[3] = {0, 0, 0};  // Cartesian: cells per pc along each axis
    // Densities: doubles, or floats when the file holds floats; with two
    // media a cell's two side by side, so that one fetch from memory brings
    // both.
    std::vector<double> Dense;
    std::vector<float> DenseF;
    int PerCell = 1;
    std::vector<double> Vel[3];
    // Blocks of BlockSide cells a side: false where every cell is empty.
    int NumBlocks[3] = {0, 0, 0};
    std::vector<uint8_t> Occupied;
    uint64_t Digest = 0;
};

// A Grid line of input.par: the grid and how its values count.
struct GridCloud {
    std::string File;     // as input.par names it
    bool Dust = false;    // the primary image's medium; DENSITY2 holds the other
    double Scale = 1;     // cm^-3 per unit of the file's values
    double Velocity = 0;  // radial outflow, km/s, where the file has no velocities
    DensityGrid Grid;
};

// The opacity per pc of one unit of the file's values of each image
// (primary, DENSITY2), from the opacity per pc per cm^-3 of electrons and
// of dust: what the walks take as k.
inline void GridCoefficients(const GridCloud& g, double electron, double dust, double* k)
{
    k[0] = g.Scale * (g.Dust ? dust : electron);
    k[1] = g.Scale * (g.Dust ? electron : dust);
}

// The bytes a grid of cells[0] x cells[1] x cells[2] holds: its densities
// (floats or doubles, one medium or two), velocities and occupancy level.
double GridCellBytes(const int64_t* cells, bool asFloat, bool second, bool velocity);

#endif
