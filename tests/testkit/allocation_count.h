#pragma once
// Counts the global operator new calls made while counting is on. A test
// binary that links lumivar_allocation_count_testkit has the process's
// operator new and delete replaced, so such a test has a binary of its own.
#include <cstddef>

namespace lumivar::testkit {

// Starts counting from zero.
void start_counting_allocations();
// Stops counting and returns how many allocations were made since the start.
std::size_t stop_counting_allocations();

}  // namespace lumivar::testkit
