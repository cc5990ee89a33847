#include "util/allocator.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <gtest/gtest.h>

using namespace tarvex;

#if defined(__GLIBC__)

// A message-sized block mapped on its own is unmapped again on free, so the next message
// faults fresh pages in; after the tuning such blocks must come from the heap.
TEST(AllocatorTest, MessageSizedBlocksComeFromTheHeap)
{
    tuneAllocatorForLargeMessages();
    const size_t mappedBefore = mallinfo2().hblkhd;
    void *volatile block = std::malloc(8 * 1024 * 1024); // volatile: the pair must not be elided
    ASSERT_NE(block, nullptr);
    const size_t mappedWith = mallinfo2().hblkhd;
    std::free(block);
    EXPECT_EQ(mappedWith, mappedBefore);
}

#endif
