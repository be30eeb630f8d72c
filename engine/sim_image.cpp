// Image files as the sensor takes them for "FlashFile": read once, their
// optional header decoded, their size and CRC computed over all the bytes.
#include <XnOS.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_engine.h"

namespace sim::detail
{

namespace
{

// "QFWI", u16 type, 2 reserved bytes, u32 version, u32 payload size.
constexpr size_t kHeaderSize = 16;
constexpr char kHeaderMagic[4] = {'Q', 'F', 'W', 'I'};

uint32_t LittleEndian(const uint8_t* bytes, int width)
{
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

XnStatus ReadWholeFile(const char* path, std::vector<uint8_t>& bytes)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return XN_STATUS_OS_FILE_NOT_FOUND;
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    }
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            ::close(fd);
            return XN_STATUS_OS_FILE_READ_FAILED;
        }
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    return XN_STATUS_OK;
}

} // namespace

uint32_t Crc32(const uint8_t* data, size_t size)
{
    // OpenNI's CRC-32 is the one the upgrade configuration states for each image.
    XnUInt32 crc = 0;
    if (xnOSStrNCRC32(const_cast<XnUChar*>(data), static_cast<XnUInt32>(size), &crc) != XN_STATUS_OK)
        return 0;
    return crc;
}

XnStatus ReadImage(const char* path, Image& image)
{
    if (path == nullptr)
        return XN_STATUS_NULL_INPUT_PTR;
    const XnStatus status = ReadWholeFile(path, image.bytes);
    if (status != XN_STATUS_OK)
        return status;
    const std::vector<uint8_t>& bytes = image.bytes;
    if (bytes.size() >= kHeaderSize && std::memcmp(bytes.data(), kHeaderMagic, sizeof(kHeaderMagic)) == 0)
    {
        image.type = static_cast<uint16_t>(LittleEndian(&bytes[4], 2));
        image.version = LittleEndian(&bytes[8], 4);
    }
    else
    {
        image.type = SCRATCH_FILE;
        image.version = 0;
    }
    image.crc = static_cast<uint16_t>(Crc32(bytes.data(), bytes.size()) & 0xFFFF);
    image.sizeInWords = static_cast<uint32_t>((static_cast<uint64_t>(bytes.size()) + 1) / 2);
    return XN_STATUS_OK;
}

} // namespace sim::detail
