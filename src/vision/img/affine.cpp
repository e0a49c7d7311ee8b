#include "vision/img/affine.h"

namespace tavrel::img {

Affine Affine::Invert() const {
  const double det = a * e - d * b;
  if (det == 0) return Affine{};
  Affine r;
  r.a = e / det;
  r.b = -b / det;
  r.d = -d / det;
  r.e = a / det;
  r.c = -(r.a * c + r.b * f);
  r.f = -(r.d * c + r.e * f);
  return r;
}

Affine SimilarityFromPoints(std::span<const Point> src, std::span<const Point> dst) {
  const size_t n = src.size();
  if (n == 0 || dst.size() < n) return Affine{};
  double mxs = 0, mys = 0, mxd = 0, myd = 0;
  for (size_t i = 0; i < n; ++i) {
    mxs += src[i].x;
    mys += src[i].y;
    mxd += dst[i].x;
    myd += dst[i].y;
  }
  mxs /= double(n);
  mys /= double(n);
  mxd /= double(n);
  myd /= double(n);
  double n1 = 0, n2 = 0, s = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ux = src[i].x - mxs, uy = src[i].y - mys;
    const double vx = dst[i].x - mxd, vy = dst[i].y - myd;
    n1 += ux * vx + uy * vy;
    n2 += ux * vy - uy * vx;
    s += ux * ux + uy * uy;
  }
  if (s == 0) return Affine{};
  const double a = n1 / s, b = n2 / s;
  return Affine{a, -b, mxd - a * mxs + b * mys, b, a, myd - b * mxs - a * mys};
}

}  // namespace tavrel::img
