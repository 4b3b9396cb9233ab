#pragma once
// The time limits tests set themselves (a target's head deadline, a bound
// on how long a burst of fetches may take) are sized for a plain build.
// ThreadSanitizer runs the same code several times slower, most of all where
// large buffers are touched for the first time, so there they stretch by
// this factor. What they tell apart keeps its ratio.

namespace testing_support {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 5;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace testing_support
