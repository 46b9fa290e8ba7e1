// The receive ring of the local serial port: 8192 bytes, of which 8191 can be held (one slot
// stays free so that a full ring differs from an empty one).
//
// Threads: one producer (the port's reader thread) calls Put, one consumer (the UI thread)
// calls Get; either may call GetCount. Each side publishes its index with a release store
// after it has touched the byte, and reads the other's index with an acquire load.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kes {

class CByteQueue {
  public:
    static constexpr int32_t kSize = 8192;
    static constexpr int32_t kCapacity = kSize - 1;

    // Bytes held, 0..8191.
    int32_t GetCount() const;
    // Stores the byte unless the ring is full; returns whether it was stored.
    bool Put(uint8_t byte);
    // Takes the oldest byte; on an empty ring returns 0 and takes nothing.
    uint8_t Get();
    // Free room in bytes (8191 - GetCount()).
    int32_t Room() const { return kCapacity - GetCount(); }

    // Sets both indices; for tests of the wrap-around.
    void SetIndicesForTest(int32_t writeIndex, int32_t readIndex);

  private:
    std::array<uint8_t, kSize> m_Data{};
    std::atomic<int32_t> m_WriteIndex{0};
    std::atomic<int32_t> m_ReadIndex{0};
};

}  // namespace kes
