// Image files as the sensor takes them for "FlashFile": sized before they
// are read, read once, their optional header decoded, their size and CRC
// computed over all the bytes. The bytes themselves are kept only where the
// sensor stores them.
#include <XnOS.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "sim_engine.h"
#include "sim_files.h"
#include "sim_platform.h"

namespace sim::detail
{

namespace
{

uint32_t LittleEndian(const uint8_t* bytes, int width)
{
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// Bytes read at a time when the image's bytes are not kept: small enough to
// stay in the processor's cache between the read and the CRC.
constexpr size_t kChunkSize = 128 * 1024;

// Exactly size bytes into data; a file that ends sooner fails the read.
bool ReadFully(int fd, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

void DecodeHeader(const uint8_t* header, size_t size, Image& image)
{
    // the sensor takes no meaning from the header's payload size
    if (size >= kImageHeaderSize && std::memcmp(header, kImageMagic, sizeof(kImageMagic)) == 0)
    {
        image.type = static_cast<uint16_t>(LittleEndian(&header[kImageTypeAt], 2));
        image.version = LittleEndian(&header[kImageVersionAt], 4);
    }
    else
    {
        image.type = SCRATCH_FILE;
        image.version = 0;
    }
}

} // namespace

ImageFile::~ImageFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

XnStatus ImageFile::Open(const char* path)
{
    if (path == nullptr)
        return XN_STATUS_NULL_INPUT_PTR;
    // a FIFO opens at once rather than waiting for a writer
    fd_ = platform::OpenImage(path, O_RDONLY | platform::kOpenFlags);
    if (fd_ < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return XN_STATUS_OS_FILE_NOT_FOUND;
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    }
    struct stat info;
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    size_ = static_cast<uint64_t>(info.st_size);
    return XN_STATUS_OK;
}

XnStatus ImageFile::Read(Image& image, bool keepBytes)
{
    if (size_ > std::numeric_limits<size_t>::max())
        return XN_STATUS_ALLOC_FAILED;
    const size_t size = static_cast<size_t>(size_);
    uint32_t crc = 0;
    if (keepBytes)
    {
        image.bytes.resize(size);
        if (!ReadFully(fd_, image.bytes.data(), size))
            return XN_STATUS_OS_FILE_READ_FAILED;
        DecodeHeader(image.bytes.data(), size, image);
        crc = Crc32(image.bytes.data(), size);
    }
    else
    {
        // the bytes pass through one reused chunk: nothing of the image's size is held
        static thread_local std::vector<uint8_t> chunk(kChunkSize);
        image.bytes.clear();
        for (size_t done = 0; done < size;)
        {
            const size_t part = std::min(kChunkSize, size - done);
            if (!ReadFully(fd_, chunk.data(), part))
                return XN_STATUS_OS_FILE_READ_FAILED;
            // the first chunk holds the whole header
            if (done == 0)
                DecodeHeader(chunk.data(), size, image);
            crc = Crc32Update(crc, chunk.data(), part);
            done += part;
        }
        if (size == 0)
            DecodeHeader(nullptr, 0, image);
    }
    image.crc = static_cast<uint16_t>(crc & 0xFFFF);
    image.sizeInWords = static_cast<uint32_t>(SizeInWords(size_));
    return XN_STATUS_OK;
}

XnStatus CopyImage(const std::string& from, const char* to)
{
    ImageFile source;
    Image image;
    XnStatus status = source.Open(from.c_str());
    if (status == XN_STATUS_OK)
        status = source.Read(image, /*keepBytes=*/true);
    if (status != XN_STATUS_OK)
        return status;
    // a plain rewrite in place: the hook stands for a file changed under its reader
    const int fd = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | platform::kOpenFlags, 0644);
    if (fd < 0)
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    size_t done = 0;
    while (done < image.bytes.size())
    {
        const ssize_t written = ::write(fd, image.bytes.data() + done, image.bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
    const bool closed = ::close(fd) == 0;
    if (done != image.bytes.size() || !closed)
        return XN_STATUS_OS_FILE_WRITE_FAILED;
    return XN_STATUS_OK;
}

} // namespace sim::detail
