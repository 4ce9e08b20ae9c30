/*
 * Splits the data of one item into length-prefixed records as its buffers arrive. The caller hands
 * over a buffer with deserialize and then calls nextRecord until no whole record is left, and only
 * then gives the next buffer. Whole records are views into the caller's buffer, while a record cut
 * by a buffer's end is gathered in m_carry. Once a size check fails, both calls keep returning the
 * error.
 */
#include "platform/proxy/ClClientFileRecord.h"

#include <algorithm>
#include <cstring>

ClClientFileRecordSerializer::ClClientFileRecordSerializer(const ClClientFileRecord&)
{
    m_carry.reserve(kLengthField);
}

int ClClientFileRecordSerializer::deserialize(const uint8_t* data, size_t length, size_t& used)
{
    used = 0;
    if (m_failed)
        return kRecordTooLong;
    if (data == nullptr && length != 0)
        return kBadArguments;
    if (m_pos < m_length)
        return kRecordsPending;
    // Subtracting instead of adding keeps the test free of overflow. With 10 item bytes and 6
    // delivered, a buffer of 5 is refused because 6 is more than 10 - 5.
    if (m_itemBytesKnown && (length > m_itemBytes || m_delivered > m_itemBytes - length)) {
        // More data than the item holds: no record can account for it.
        m_failed = true;
        return kRecordTooLong;
    }
    m_buffer = data;
    m_length = length;
    m_pos = 0;
    m_delivered += length;
    used = length;
    return kOk;
}

bool ClClientFileRecordSerializer::fitsItem(size_t length)
{
    if (!m_itemBytesKnown)
        return true;
    // With 10 item bytes and a record starting at 4, a length of 5 would end at 11 and fails,
    // while a length of 4 ends at 10 and fits.
    const uint64_t end = m_recordStart + kLengthField + length;
    if (end <= m_itemBytes)
        return true;
    m_failed = true;
    return false;
}

int ClClientFileRecordSerializer::nextRecord(ClClientFileRecord& record)
{
    if (m_failed)
        return kRecordTooLong;
    // The last record pointed into m_carry, so its bytes could not be dropped before this call.
    if (m_carryHandedOut) {
        m_carry.clear();
        m_carryHandedOut = false;
    }
    const size_t avail = m_length - m_pos;
    const uint8_t* in = m_buffer + m_pos;

    if (!m_carry.empty()) {
        // An unfinished record from earlier buffers: first its length field,
        // then its payload.
        size_t taken = 0;
        if (m_carry.size() < kLengthField) {
            const size_t n = std::min(kLengthField - m_carry.size(), avail);
            const size_t at = m_carry.size();
            m_carry.resize(at + n);
            std::memcpy(m_carry.data() + at, in, n);
            taken = n;
            if (m_carry.size() < kLengthField) {
                m_pos += taken;
                return kNoRecordLeft;
            }
            const size_t length = (size_t{m_carry[0]} << 8) | m_carry[1];
            if (!fitsItem(length))
                return kRecordTooLong;
            m_carry.reserve(kLengthField + length);
        }
        const size_t length = (size_t{m_carry[0]} << 8) | m_carry[1];
        // m_carry already counts the length field, so a record of length 0 needs nothing more and
        // is handed out at once.
        const size_t need = kLengthField + length - m_carry.size();
        const size_t n = std::min(need, avail - taken);
        m_carry.insert(m_carry.end(), in + taken, in + taken + n);
        m_pos += taken + n;
        if (m_carry.size() < kLengthField + length)
            return kNoRecordLeft;
        record.set(m_carry.data() + kLengthField, static_cast<uint16_t>(length));
        m_carryHandedOut = true;
        m_recordStart += kLengthField + length;
        ++m_records;
        m_payloadBytes += length;
        return kOk;
    }

    if (avail == 0)
        return kNoRecordLeft;
    if (avail < kLengthField) {
        m_carry.assign(in, in + avail);
        m_pos = m_length;
        return kNoRecordLeft;
    }
    const size_t length = (size_t{in[0]} << 8) | in[1];
    if (!fitsItem(length))
        return kRecordTooLong;
    if (avail - kLengthField < length) {
        // Cut by the end of this buffer: kept until the next one completes it.
        m_carry.reserve(kLengthField + length);
        // Copied because the caller's buffer need not outlive its last nextRecord call.
        m_carry.assign(in, in + avail);
        m_pos = m_length;
        return kNoRecordLeft;
    }
    record.set(in + kLengthField, static_cast<uint16_t>(length));
    m_pos += kLengthField + length;
    m_recordStart += kLengthField + length;
    ++m_records;
    m_payloadBytes += length;
    return kOk;
}

// The counters, the item size and the failed state stay as they are.
void ClClientFileRecordSerializer::release()
{
    m_carry.clear();
    m_carry.shrink_to_fit();
    m_carryHandedOut = false;
    m_buffer = nullptr;
    m_length = 0;
    m_pos = 0;
}
