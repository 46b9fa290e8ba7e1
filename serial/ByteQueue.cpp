/*
 * Passes bytes between two threads without a lock: Put moves only the write index and Get only the
 * read index.
 */
#include "serial/ByteQueue.h"

namespace kes {

int32_t CByteQueue::GetCount() const {
    const int32_t w = m_WriteIndex.load(std::memory_order_acquire);
    const int32_t r = m_ReadIndex.load(std::memory_order_acquire);
    // Adding kSize keeps the difference positive after the writer wraps: write 5 and read 8190
    // give 7.
    return (w - r + kSize) % kSize;
}

bool CByteQueue::Put(uint8_t byte) {
    const int32_t w = m_WriteIndex.load(std::memory_order_relaxed);
    if (GetCount() >= kCapacity) return false;
    m_Data[static_cast<size_t>(w)] = byte;
    // Stored after the byte, or the consumer could take a slot not yet filled.
    m_WriteIndex.store((w + 1) % kSize, std::memory_order_release);
    return true;
}

uint8_t CByteQueue::Get() {
    const int32_t r = m_ReadIndex.load(std::memory_order_relaxed);
    if (r == m_WriteIndex.load(std::memory_order_acquire)) return 0;
    const uint8_t byte = m_Data[static_cast<size_t>(r)];
    m_ReadIndex.store((r + 1) % kSize, std::memory_order_release);
    return byte;
}

void CByteQueue::SetIndicesForTest(int32_t writeIndex, int32_t readIndex) {
    m_WriteIndex.store(writeIndex % kSize, std::memory_order_release);
    m_ReadIndex.store(readIndex % kSize, std::memory_order_release);
}

}  // namespace kes
