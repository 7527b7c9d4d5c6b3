// The FP8 record of one cache token of the sparse decode, in bytes: the latent channels as
// float8_e4m3fn codes, the float32 scale of each group of latent channels (a value is its code
// times its group's scale), then the rotary channels as bf16, unquantised. The record cache is
// uint8 (pages, 64, 1, kRecordBytes).
#pragma once

namespace vexel {

inline constexpr int kRecordLatentChannels = 512;
inline constexpr int kRecordGroupChannels = 128;
inline constexpr int kRecordGroups = kRecordLatentChannels / kRecordGroupChannels;
inline constexpr int kRecordRopeChannels = 64;
inline constexpr int kRecordScaleOffset = kRecordLatentChannels;  // after one byte per code
inline constexpr int kRecordRopeOffset = kRecordScaleOffset + kRecordGroups * 4;
inline constexpr int kRecordBytes = kRecordRopeOffset + kRecordRopeChannels * 2;

static_assert(kRecordScaleOffset == 512 && kRecordRopeOffset == 528 && kRecordBytes == 656);
static_assert(kRecordScaleOffset % 16 == 0 && kRecordRopeOffset % 16 == 0 && kRecordBytes % 16 == 0,
              "every part of a record is 16-byte pieces, and so is every record");

}  // namespace vexel
