// ICMP echo: an echo with don't-fragment to 127.0.0.1 on each socket kind the host permits (and
// why a kind is skipped where it does not), the reply parser over crafted packets, the statuses
// of ICMP messages, the loopback-only rule, and the icmp.dll stand-in over the echo.
#include "platform/network/icmp_echo.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "platform/last_error.h"
#include "platform/libraries/system_libraries.h"
#include "platform/network/icmp_library.h"

namespace nimbrel::platform::network {
namespace {

// Gives the address in network byte order, as it stands in a packet. The optional is dereferenced
// unchecked, so pass only well-formed addresses.
uint32_t Address(const char* dotted) { return *parseDottedIPv4(dotted); }

// Writes value with the high byte first, as network headers need: 1400 is 0x0578 and becomes 05
// 78. The string must already reach to at + 1.
void PutBe16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value >> 8);
  bytes[at + 1] = static_cast<char>(value & 0xff);
}

//! An ICMP message with its checksum: type, code, the two words after the checksum, the data.
std::string Icmp(uint8_t type, uint8_t code, uint16_t first, uint16_t second,
                 const std::string& data) {
  std::string m(8, '\0');
  m[0] = static_cast<char>(type);
  m[1] = static_cast<char>(code);
  PutBe16(m, 4, first);
  PutBe16(m, 6, second);
  m += data;
  // The checksum goes in last because it covers the header and the data, and it is computed while
  // its own two bytes are still zero.
  PutBe16(m, 2, internetChecksum(m));
  return m;
}

//! An IPv4 packet around payload.
std::string Ipv4(uint8_t protocol, const char* source, const std::string& payload,
                 uint8_t ttl = 64) {
  std::string h(20, '\0');
  // Version 4 in the high half, and a header length of 5 words of 4 bytes in the low half, which
  // makes the 20 bytes above.
  h[0] = 0x45;
  PutBe16(h, 2, static_cast<uint16_t>(20 + payload.size()));
  h[8] = static_cast<char>(ttl);
  h[9] = static_cast<char>(protocol);
  const uint32_t from = Address(source);
  const uint32_t to = Address("127.0.0.1");
  // The addresses are already in network byte order, so their bytes are copied as they are;
  // PutBe16 is for host values.
  std::memcpy(h.data() + 12, &from, 4);
  std::memcpy(h.data() + 16, &to, 4);
  // Unlike the ICMP checksum, this one covers the header alone, and it has to follow the writing
  // of every other header field.
  PutBe16(h, 10, internetChecksum(h));
  return h + payload;
}

//! What a router quotes of the packet that failed: its IP header and 8 bytes of its payload.
std::string Quote(uint8_t protocol, const std::string& payload) {
  // 20 header bytes and 8 of the payload make 28. The quoted header keeps the length of the whole
  // packet: for an echo with "Ping..." it says 20 + 15 = 35, so a parser must accept a quote
  // shorter than its stated length.
  return Ipv4(protocol, "127.0.0.1", payload).substr(0, 28);
}

TEST(IcmpParser, ReadsRepliesAndErrorsAndRefusesWhatDoesNotHold) {
  const std::string reply = Icmp(0, 0, 0x1234, 7, "Ping...   ");
  const std::string echo = Icmp(8, 0, 0x1234, 7, "Ping...");
  std::string badSum = reply;
  // Byte 9 is the second data byte, after the 8 bytes of header. Changing one bit of it after the
  // checksum was made leaves the two in disagreement.
  badSum[9] ^= 1;
  std::string longer = Ipv4(1, "127.0.0.1", reply);
  // The packet has 20 + 18 = 38 bytes and now claims 39.
  PutBe16(longer, 2, static_cast<uint16_t>(longer.size() + 1));
  std::string shortHeader = Ipv4(1, "127.0.0.1", reply);
  // The length field now says 4 words, or 16 bytes, less than the smallest IPv4 header.
  shortHeader[0] = 0x44;
  struct Case {
    const char* what;
    std::string packet;
    bool withIpHeader;
    bool parses;
    uint8_t type;
    uint16_t identifier;
    uint16_t sequence;
    bool quotesEcho;
    uint16_t nextHopMtu;
    std::string data;
  };
  // For an error message, identifier and sequence come from the quoted echo, not from the
  // message's own words; in "fragmentation needed" the second of those words is the MTU, 1400. A
  // quoted UDP packet has no echo to name, so both stay 0. The truncated quote keeps 24 bytes,
  // only 4 after the IP header, and is refused.
  const Case cases[] = {
      {"raw echo reply", Ipv4(1, "127.0.0.1", reply, 63), true, true, 0, 0x1234, 7, false, 0,
       "Ping...   "},
      {"datagram echo reply", reply, false, true, 0, 0x1234, 7, false, 0, "Ping...   "},
      {"fragmentation needed", Ipv4(1, "10.0.0.1", Icmp(3, 4, 0, 1400, Quote(1, echo))), true, true,
       3, 0x1234, 7, true, 1400, ""},
      {"TTL expired about a UDP packet",
       Ipv4(1, "10.0.0.1", Icmp(11, 0, 0, 0, Quote(17, std::string(8, 'u')))), true, true, 11, 0, 0,
       false, 0, ""},
      {"bad checksum", badSum, false, false, 0, 0, 0, false, 0, ""},
      {"total length beyond the bytes", longer, true, false, 0, 0, 0, false, 0, ""},
      {"header shorter than 20 bytes", shortHeader, true, false, 0, 0, 0, false, 0, ""},
      {"not ICMP", Ipv4(17, "127.0.0.1", reply), true, false, 0, 0, 0, false, 0, ""},
      {"seven bytes", reply.substr(0, 7), false, false, 0, 0, 0, false, 0, ""},
      {"a quote without its 8 bytes", Icmp(3, 1, 0, 0, Quote(1, echo).substr(0, 24)), false, false,
       0, 0, 0, false, 0, ""},
      {"empty", "", true, false, 0, 0, 0, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parseIcmpMessage(c.packet, c.withIpHeader);
    ASSERT_EQ(m.has_value(), c.parses);
    if (!m) continue;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->identifier, c.identifier);
    EXPECT_EQ(m->sequence, c.sequence);
    EXPECT_EQ(m->quotesEchoRequest, c.quotesEcho);
    EXPECT_EQ(m->nextHopMtu, c.nextHopMtu);
    EXPECT_EQ(std::string(m->data), c.data);
  }
  // Source and TTL come from the IP header, so only a packet parsed with one can supply them.
  auto raw = parseIcmpMessage(Ipv4(1, "10.0.0.1", reply, 63), true);
  EXPECT_EQ(raw->source, Address("10.0.0.1"));
  EXPECT_EQ(raw->ttl, 63);
}

TEST(IcmpParser, MessagesMapToTheIpStatuses) {
  struct Case {
    uint8_t type, code;
    uint32_t status;
  };
  // Unreachable code 13 (administratively prohibited) is reported as an unreachable host. Type 13
  // is a timestamp request and no answer to an echo, so it becomes the general failure.
  const Case cases[] = {
      {0, 0, ipstatus::Success},
      {3, 0, ipstatus::DestNetUnreachable},
      {3, 1, ipstatus::DestHostUnreachable},
      {3, 2, ipstatus::DestProtocolUnreachable},
      {3, 3, ipstatus::DestPortUnreachable},
      {3, 4, ipstatus::PacketTooBig},
      {3, 13, ipstatus::DestHostUnreachable},
      {4, 0, ipstatus::SourceQuench},
      {5, 1, ipstatus::BadRoute},
      {11, 0, ipstatus::TtlExpiredTransit},
      {11, 1, ipstatus::TtlExpiredReassembly},
      {12, 0, ipstatus::ParameterProblem},
      {13, 0, ipstatus::GeneralFailure},
  };
  // The casts to int make the failure text show numbers, as a uint8_t would be printed as a
  // character.
  for (const Case& c : cases)
    EXPECT_EQ(icmpStatus(c.type, c.code), c.status) << int{c.type} << "/" << int{c.code};
}

TEST(IcmpAddresses, DottedAddressesNamesAndTheLoopbackRule) {
  EXPECT_EQ(parseDottedIPv4("127.0.0.1"), htonl(INADDR_LOOPBACK));
  // The whole text must be an address: a trailing space or a fifth part is refused, not ignored.
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "1.2.3.4 ", "a.b.c.d", "1.2.3.4.5"})
    EXPECT_FALSE(parseDottedIPv4(bad)) << bad;
  EXPECT_EQ(dottedIPv4(Address("192.0.2.17")), "192.0.2.17");
  EXPECT_TRUE(isLoopbackAddress(Address("127.4.5.6")));
  EXPECT_FALSE(isLoopbackAddress(Address("128.0.0.1")));

  // The tests run with NIMBREL_NETWORK=loopback.
  ASSERT_TRUE(loopbackOnly());
  EXPECT_EQ(resolveHostIPv4("localhost"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(resolveHostIPv4("127.0.0.9"), Address("127.0.0.9"));
  uint32_t error = 0;
  EXPECT_FALSE(resolveHostIPv4("www.example.com", &error)) << "no name leaves the host";
  EXPECT_EQ(error, kHostNotFound);
  EchoRequest far;
  far.destination = Address("192.0.2.1");
  EXPECT_EQ(sendEcho(far).status, ipstatus::DestHostUnreachable) << "and no echo";
}

class LoopbackEcho : public ::testing::TestWithParam<EchoSocket> {};

TEST_P(LoopbackEcho, AnEchoWithDontFragmentIsAnswered) {
  // Whether a socket kind may be opened depends on the host's privileges and settings, so a
  // refusal skips the test and gives the reason instead of failing.
  if (!openableEchoSocket(GetParam())) GTEST_SKIP() << echoSocketRefusal(GetParam());
  // 1472 data bytes, 8 of ICMP header and 20 of IP header make 1500, the usual Ethernet MTU and so
  // the largest such packet that passes it unfragmented. Replacing seven characters with seven
  // below keeps that size.
  std::string payload(1472, ' ');
  payload.replace(0, 7, "Ping...");
  EchoRequest request;
  request.destination = Address("127.0.0.1");
  request.payload = payload;
  request.dontFragment = true;
  request.timeout = std::chrono::milliseconds(3000);
  request.socket = GetParam();
  EchoReply reply = sendEcho(request);
  EXPECT_EQ(reply.status, ipstatus::Success);
  EXPECT_EQ(reply.address, request.destination);
  EXPECT_EQ(reply.data, payload);
  EXPECT_LT(reply.roundTripMs, 3000u);

  // A thread asked to end gives up at once instead of waiting for the reply.
  std::atomic<bool> cancel{true};
  // The scope refers to the flag, so the flag is declared first and outlives it.
  EchoCancelScope scope(cancel);
  // Giving up is reported with the same status as a real timeout, so a caller cannot tell the two
  // apart by it.
  EXPECT_EQ(sendEcho(request).status, ipstatus::RequestTimedOut);
}

INSTANTIATE_TEST_SUITE_P(Sockets, LoopbackEcho,
                         ::testing::Values(EchoSocket::Raw, EchoSocket::Datagram),
                         [](const ::testing::TestParamInfo<EchoSocket>& kind) {
                           return kind.param == EchoSocket::Raw ? "Raw" : "Datagram";
                         });

TEST(IcmpLibrary, TheStandInSendsEchoesAndReportsThroughTheLastError) {
  // The name is in capitals to show that library lookup ignores case.
  const HMODULE icmp = loadLibrary("ICMP.DLL");
  ASSERT_NE(icmp, 0u);
  auto* create = getProcAddressAs<IcmpCreateFileFunction>(icmp, "IcmpCreateFile");
  auto* close = getProcAddressAs<IcmpCloseHandleFunction>(icmp, "IcmpCloseHandle");
  auto* send = getProcAddressAs<IcmpSendEchoFunction>(icmp, "IcmpSendEcho");
  ASSERT_TRUE(create && close && send);
  const IcmpHandle handle = create();
  ASSERT_NE(handle, kInvalidIcmpHandle);
  const std::string payload = "Ping...";
  // Room for the 28-byte record followed by the 7 bytes of echoed data, 35 in all; the size of 30
  // passed in the first call below is too small for both.
  std::vector<unsigned char> buffer(sizeof(IcmpEchoReply) + payload.size());
  IpOptionInformation options;
  options.Flags = kIpFlagDontFragment;
  IcmpEchoReply record;

  // Too small a reply buffer, and a host the tests may not reach.
  EXPECT_EQ(send(handle, Address("127.0.0.1"), payload.data(), 7, &options, buffer.data(), 30, 100),
            0u);
  EXPECT_EQ(getLastError(), ipstatus::BufTooSmall);
  EXPECT_EQ(send(handle, Address("192.0.2.1"), payload.data(), 7, &options, buffer.data(),
                 static_cast<uint32_t>(buffer.size()), 100),
            0u);
  EXPECT_EQ(getLastError(), ipstatus::DestHostUnreachable);
  // A return value of 0 does not mean an untouched buffer: the record is filled in with the
  // failure's status. It is copied out because the byte buffer promises no alignment for the
  // struct.
  std::memcpy(&record, buffer.data(), sizeof record);
  EXPECT_EQ(record.Status, ipstatus::DestHostUnreachable);

  if (openableEchoSocket()) {
    EXPECT_EQ(send(handle, Address("127.0.0.1"), payload.data(), 7, &options, buffer.data(),
                   static_cast<uint32_t>(buffer.size()), 3000),
              1u);
    // Success also resets the last error, which still held the failure of the previous call.
    EXPECT_EQ(getLastError(), 0u);
    std::memcpy(&record, buffer.data(), sizeof record);
    EXPECT_EQ(record.Status, 0u);
    EXPECT_EQ(record.Address, Address("127.0.0.1"));
    EXPECT_EQ(record.DataSize, 7u);
    // Data is an offset from the start of the buffer, not a pointer. The echoed bytes begin right
    // after the record, at 28, and run to the end at 35.
    EXPECT_EQ(record.Data, 28u);
    EXPECT_EQ(std::string(buffer.begin() + 28, buffer.end()), payload);
  } else {
    // Neither socket may be opened here.
    EXPECT_EQ(send(handle, Address("127.0.0.1"), payload.data(), 7, &options, buffer.data(),
                   static_cast<uint32_t>(buffer.size()), 3000),
              0u);
    EXPECT_EQ(getLastError(), ipstatus::GeneralFailure);
  }

  EXPECT_TRUE(close(handle));
  // The first close ended the handle, so a second one fails, and the send below is turned down for
  // its handle before the address matters.
  EXPECT_FALSE(close(handle));
  EXPECT_EQ(send(handle, Address("127.0.0.1"), payload.data(), 7, &options, buffer.data(),
                 static_cast<uint32_t>(buffer.size()), 100),
            0u);
  EXPECT_EQ(getLastError(), 6u) << "ERROR_INVALID_HANDLE";
  EXPECT_TRUE(freeLibrary(icmp));
}

}  // namespace
}  // namespace nimbrel::platform::network
