#pragma once

namespace brevakt::detect {

// Keeps the large temporary buffers of OpenCV's circle search on the heap between frames instead
// of mapping and unmapping them on every call (thousands of page faults: about 25 ms against 2 ms
// per full frame). Call once at start, before the first frame.
void tuneAllocatorForFrames();

// Gives the pages of memory that is free at this moment back to the system, in every arena. With
// the tuning above nothing freed is ever returned by itself, so the buffers of start-up (the
// centre search, the pictures it writes, the window's construction) would stay resident for the
// life of the process. Call at the end of a start-up step, never per frame.
void returnFreedMemory();

}  // namespace brevakt::detect
