#pragma once

namespace brevakt::detect {

// Keeps the large temporary buffers of OpenCV's circle search on the heap between frames instead
// of mapping and unmapping them on every call (thousands of page faults: about 25 ms against 2 ms
// per full frame). Call once at start, before the first frame.
void tuneAllocatorForFrames();

}  // namespace brevakt::detect
