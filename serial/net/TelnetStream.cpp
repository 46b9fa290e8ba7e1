/*
 * Turns a Telnet byte stream into callbacks for data, options and sub-negotiations, and queues the
 * bytes that go back. Receive drives a state machine kept in members, so a command may be split
 * between calls at any byte. Requests, answers and outgoing data are appended to one buffer, which
 * keeps their order. Nothing here writes to a connection: the owner has to collect the buffer with
 * TakeOutput, after Receive as well as after sending.
 */
#include "serial/net/TelnetStream.h"

#include <algorithm>

namespace kes::telnet {

Stream::Stream(Events& events, std::vector<uint8_t> localOptions,
               std::vector<uint8_t> remoteOptions)
    : events_(events),
      localOptions_(std::move(localOptions)),
      remoteOptions_(std::move(remoteOptions)) {
    // Telnet begins with every option off on both sides, so the tables are right before anything
    // is exchanged.
    us_.fill(Q::kNo);
    him_.fill(Q::kNo);
}

bool Stream::Offered(const std::vector<uint8_t>& list, uint8_t option) const {
    return std::find(list.begin(), list.end(), option) != list.end();
}

void Stream::Send3(uint8_t command, uint8_t option) {
    output_.insert(output_.end(), {kIac, command, option});
}

void Stream::Request(uint8_t command, uint8_t option) {
    // WILL is about this side's table, DO about the peer's. With kWantYes recorded, Negotiate
    // takes the peer's reply as an answer and sends nothing back.
    Q& q = command == kWill ? us_[option] : him_[option];
    if (q != Q::kNo) return;
    q = Q::kWantYes;
    Send3(command, option);
}

void Stream::SendData(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // A lone 0xFF would be read as the start of a command: 01 FF 02 goes out as 01 FF FF 02.
        if (bytes[i] == kIac) output_.push_back(kIac);
        output_.push_back(bytes[i]);
    }
}

void Stream::SendSubNegotiation(uint8_t option, const std::vector<uint8_t>& body) {
    output_.insert(output_.end(), {kIac, kSb, option});
    SendData(body.data(), body.size());
    output_.insert(output_.end(), {kIac, kSe});
}

std::vector<uint8_t> Stream::TakeOutput() {
    std::vector<uint8_t> out;
    out.swap(output_);
    return out;
}

// RFC 1143 without the queue bits: this side never changes its mind about an option.
void Stream::Negotiate(uint8_t command, uint8_t option) {
    switch (command) {
        case kWill:
        case kWont: {
            Q& q = him_[option];
            if (command == kWill) {
                if (q == Q::kNo) {
                    // An unasked WILL gets DO or DONT. A declined option stays kNo, so a repeated
                    // WILL is declined again.
                    const bool take = Offered(remoteOptions_, option);
                    q = take ? Q::kYes : Q::kNo;
                    Send3(take ? kDo : kDont, option);
                } else if (q != Q::kYes) {
                    // The WILL answers our own DO, so no reply is sent; answering an answer could
                    // go on without end.
                    q = q == Q::kWantYes ? Q::kYes : Q::kNo;
                }
            } else {
                // Only an option that was on is acknowledged. In kWantYes the WONT is the refusal
                // of our DO.
                if (q == Q::kYes) Send3(kDont, option);
                q = Q::kNo;
            }
            break;
        }
        case kDo: {
            Q& q = us_[option];
            if (q == Q::kNo) {
                const bool take = Offered(localOptions_, option);
                q = take ? Q::kYes : Q::kNo;
                Send3(take ? kWill : kWont, option);
                // Called after the WILL is queued, so whatever the owner sends from the callback
                // follows the agreement.
                if (take) events_.OnLocalEnabled(option);
            } else if (q == Q::kWantYes) {
                q = Q::kYes;
                events_.OnLocalEnabled(option);
            } else if (q == Q::kWantNo) {
                q = Q::kNo;
            }
            break;
        }
        case kDont: {
            Q& q = us_[option];
            // The old state decides both steps below: kYes gives a WONT and the event, kWantYes
            // the event alone, kNo neither.
            const Q was = q;
            q = Q::kNo;
            if (was == Q::kYes) Send3(kWont, option);
            if (was == Q::kYes || was == Q::kWantYes) events_.OnLocalRefused(option);
            break;
        }
        default:
            break;
    }
}

void Stream::AddToSub(uint8_t byte) {
    if (sub_.size() < kMaxSubNegotiation) {
        sub_.push_back(byte);
        return;
    }
    // Nothing resets this flag: the 4097th body byte ends the loop in Receive, and later calls
    // take no bytes.
    broken_ = true;
    events_.OnError("a sub-negotiation longer than " + std::to_string(kMaxSubNegotiation) +
                    " bytes");
}

void Stream::Receive(const uint8_t* bytes, size_t length) {
    size_t i = 0;
    while (i < length && !broken_) {
        if (state_ == State::kData) {
            const uint8_t* run = bytes + i;
            // Data is passed on in runs up to the next IAC: 41 FF FF 42 reaches the owner as 41,
            // FF and 42, in three calls.
            const uint8_t* iac = std::find(run, bytes + length, kIac);
            if (iac > run) events_.OnData(run, static_cast<size_t>(iac - run));
            i = static_cast<size_t>(iac - bytes);
            if (i < length) {
                state_ = State::kIac;
                ++i;
            }
            continue;
        }
        const uint8_t b = bytes[i++];
        switch (state_) {
            case State::kData:
                break;
            case State::kIac:
                if (b == kIac) {
                    events_.OnData(&b, 1);
                    state_ = State::kData;
                } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
                    command_ = b;
                    state_ = State::kOption;
                } else if (b == kSb) {
                    state_ = State::kSubOption;
                } else {
                    state_ = State::kData;  // NOP, GA, a stray SE and the like carry nothing here
                }
                break;
            case State::kOption:
                state_ = State::kData;
                Negotiate(command_, b);
                break;
            case State::kSubOption:
                subOption_ = b;
                sub_.clear();
                state_ = State::kSubData;
                break;
            case State::kSubData:
                if (b == kIac) {
                    state_ = State::kSubIac;
                } else {
                    AddToSub(b);
                }
                break;
            case State::kSubIac:
                if (b == kIac) {
                    state_ = State::kSubData;
                    AddToSub(b);
                } else if (b == kSe) {
                    state_ = State::kData;
                    // The body lies in sub_, which the next sub-negotiation clears, so the owner
                    // must copy what it wants to keep.
                    events_.OnSubNegotiation(subOption_, sub_.data(), sub_.size());
                } else {
                    // A command inside a sub-negotiation ends it unfinished; the command counts.
                    state_ = State::kIac;
                    // Steps back to read the same byte again as the one after IAC: in FF FA 2C 01
                    // FF FB 00 the FB starts a WILL, and the body 01 is never reported.
                    --i;
                }
                break;
        }
    }
}

}  // namespace kes::telnet
