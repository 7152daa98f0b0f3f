// The cloud record: one uniform cloud of electrons or dust, flowing
// radially outwards, and the codes of its shapes.
#ifndef VELMOR_CLOUD_H
#define VELMOR_CLOUD_H

// The shape codes. Their values are those of the result files' header and
// of stored models: they never change.
enum ShapeCode : int {
    TorusShape = 0,
    CylinderShape = 1,
    ConeShape = 2,
    SphereShape = 3,
};

struct scatterer {
    int Type;  // a ShapeCode; anything outside 0..2 is a Sphere
    bool Dust;
    double Centre[3];  // Sphere only
    double ParA;
    double ParB;
    double ParC;
    double Angle;     // Double-cone half-opening angle from the z axis, rad
    double Velocity;  // km/s
    double Density;   // cm^-3
};

// The shape code a cloud acts as: every unknown code is a Sphere.
inline ShapeCode ShapeCodeOf(const scatterer& cloud)
{
    return cloud.Type >= TorusShape && cloud.Type <= ConeShape ? static_cast<ShapeCode>(cloud.Type)
                                                               : SphereShape;
}

#endif
