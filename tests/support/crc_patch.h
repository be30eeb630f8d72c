// CRC-32 for fixtures, written independently of OpenNI and of the engine,
// and a patch that gives bytes any CRC-32 wanted. Needs no test framework,
// so the fuzz targets use it too.
#pragma once

#include <cstdint>
#include <vector>

// CRC-32 (reflected, polynomial 0xEDB88320, as zip and OpenNI compute it).
uint32_t Crc32Of(const std::vector<uint8_t>& bytes);
// bytes with 4 bytes appended so that the whole has the CRC-32 crc.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> bytes, uint32_t crc);
