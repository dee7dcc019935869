// Reads the EventPacketFrameV1 messages of the agents' frames, without a copy of the frame
// bytes for the form the agents write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent_event.pb.h"

// The fields of one message. data is valid until the reader's next Read: it points into
// the message read, or, when copied is set, into the reader.
struct PacketFrameView {
    uint32_t pktId = 0;
    uint64_t pktTime = 0;
    uint64_t pktUsec = 0;
    uint32_t linkType = 0;
    const unsigned char* data = nullptr;
    size_t size = 0;
    bool copied = false;
};

// Takes exactly the messages that protobuf's parser takes with every required field set,
// with the same values. The form the agents write, the five fields once each in
// field-number order with short tags and lengths, is walked by hand; any other form
// (fields out of order or repeated, unknown fields, long encodings, errors) goes to the
// protobuf parser, which decides.
class PacketFrameReader {
  public:
    // False when the message is malformed or lacks a field.
    bool Read(const unsigned char* p, size_t len, PacketFrameView& out);
    // Messages handed to the protobuf parser so far.
    uint64_t Slow() const { return slow_; }

  private:
    bool ReadSlow(const unsigned char* p, size_t len, PacketFrameView& out);

    EventPacketFrameV1 frame_;
    uint64_t slow_ = 0;
};
