/*
 * Frames file data as length-prefixed records and checks such framing when it is read back. The
 * framer gathers payload in m_record, moves each closed record with its length into m_out and
 * emits whole chunks from there; finish sends the rest. The checker runs reset, add and finish for
 * one item and hands the decoding to the serializer.
 */
#include "tools/fsarchive/VmsRecords.h"

#include <algorithm>

// Rounds up to whole records and must match what the framer emits: 2500 payload bytes make 3
// records and so 3 length fields, while 0 bytes make none.
uint64_t FsrVmsFramedSize(uint64_t payloadBytes)
{
    const uint64_t records = (payloadBytes + FSR_VMS_RECORD_BYTES - 1) / FSR_VMS_RECORD_BYTES;
    return payloadBytes + records * ClClientFileRecordSerializer::kLengthField;
}

CYbError FsrVmsRecordFramer::closeRecord(const Emit& emit)
{
    const size_t n = m_record.size();
    // The length goes high byte first: 1000 is written as 03 E8.
    m_out.push_back(static_cast<unsigned char>(n >> 8));
    m_out.push_back(static_cast<unsigned char>(n & 0xff));
    m_out.insert(m_out.end(), m_record.begin(), m_record.end());
    m_record.clear();
    size_t sent = 0;
    // Less than one chunk stays held. With a chunk of 1500, the first full record leaves 1002
    // bytes waiting; the second makes 2004, of which 1500 go out and 504 stay.
    while (m_out.size() - sent >= m_chunk) {
        CYbError err = emit(m_out.data() + sent, m_chunk);
        if (err.IsError())
            return err;
        sent += m_chunk;
    }
    m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(sent));
    return CYbError::Success();
}

CYbError FsrVmsRecordFramer::add(const unsigned char* data, size_t length, const Emit& emit)
{
    while (length > 0) {
        const size_t n = std::min(length, FSR_VMS_RECORD_BYTES - m_record.size());
        m_record.insert(m_record.end(), data, data + n);
        data += n;
        length -= n;
        // A full record is closed at once, so the next pass has room for at least one byte and the
        // loop advances.
        if (m_record.size() == FSR_VMS_RECORD_BYTES) {
            CYbError err = closeRecord(emit);
            if (err.IsError())
                return err;
        }
    }
    return CYbError::Success();
}

CYbError FsrVmsRecordFramer::addZeros(uint64_t length, const Emit& emit)
{
    static const unsigned char zeros[FSR_VMS_RECORD_BYTES] = {};
    while (length > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, sizeof zeros));
        CYbError err = add(zeros, n, emit);
        if (err.IsError())
            return err;
        length -= n;
    }
    return CYbError::Success();
}

CYbError FsrVmsRecordFramer::finish(const Emit& emit)
{
    if (!m_record.empty()) {
        CYbError err = closeRecord(emit);
        if (err.IsError())
            return err;
    }
    CYbError err = m_out.empty() ? CYbError::Success() : emit(m_out.data(), m_out.size());
    m_out.clear();
    return err;
}

void FsrVmsRecordCheck::reset(uint64_t itemBytes)
{
    m_decoder = std::make_unique<ClClientFileRecordSerializer>(m_prototype);
    m_decoder->setItemBytes(itemBytes);
    m_itemBytes = itemBytes;
    m_seen = 0;
    m_records = 0;
    m_payloadBytes = 0;
    m_problem.clear();
}

void FsrVmsRecordCheck::add(const unsigned char* data, size_t length)
{
    if (!m_decoder || !m_problem.empty())
        return;
    m_seen += length;
    size_t used = 0;
    int status = m_decoder->deserialize(data, length, used);
    ClClientFileRecord record;
    // Running out of records is the normal end of a buffer, as a record may continue in the next
    // one.
    while (status == ClClientFileRecordSerializer::kOk)
        status = m_decoder->nextRecord(record);
    if (status != ClClientFileRecordSerializer::kNoRecordLeft)
        m_problem = "a record reaches past the item's " + std::to_string(m_itemBytes) + " bytes";
}

bool FsrVmsRecordCheck::finish(std::string& problem)
{
    if (m_decoder) {
        m_records = m_decoder->recordsDecoded();
        m_payloadBytes = m_decoder->payloadBytes();
        if (m_problem.empty() && m_decoder->pendingBytes() != 0)
            m_problem = std::to_string(m_decoder->pendingBytes()) + " bytes of an unfinished record at the end";
        // Compared only when nothing was wrong before, because add stops counting after the first
        // problem.
        if (m_problem.empty() && m_seen != m_itemBytes)
            m_problem = "data of " + std::to_string(m_seen) + " bytes, the header says " + std::to_string(m_itemBytes);
    }
    problem = m_problem;
    return m_problem.empty();
}
