/*
 * Tests hashing on three levels. The incremental Blake3 hasher is held to the fixed vectors, the
 * two file functions are compared with the b3sum and sha256sum command-line tools, and the
 * calculate_hash command is called through a CommandHarness for its reply and its errors. The
 * hasher and file tests run again for each lane count that blake3_use_lanes accepts, and the
 * result must be the same for each. Both tools have to be installed, since an absent one yields an
 * empty string that matches no digest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>

#include "core/digest.hpp"
#include "scan/blake3.hpp"
#include "scan/hashing.hpp"
#include "scan/testing.hpp"
#include "support/test_support.hpp"

namespace {

using qv::scan::Blake3;

// The published BLAKE3 vectors: input of `len` bytes 0, 1, ..., 250, 0, 1, ...; 131 bytes of
// extended output whose first 32 are the digest.
struct Vector {
  // Also printed when a check fails, so that the failing vector can be told from the others.
  std::size_t len;
  // Two lower-case digits per byte. It is compared as text, so the case of the letters matters.
  const char* hex;
};
// BLAKE3 splits its input into chunks of 1,024 bytes and joins them in a tree, so the lengths sit
// on chunk edges and one byte past them. 1024 fills one chunk, while 1025 opens a second chunk
// with a single byte and so needs a parent node. The last two, 31744 and 102400, are 31 and 100
// full chunks.
const Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb9717b57ea3d9fb68d1b55127bba6a906a4a24bbd5acb2d123a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09b6522d9c8d822f2f28f485"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086bb22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9afa684e"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec9eea6698cd537939fad4749edd484cb541aced55cd9bf54764d063f23f6f1e32e12958ba5cfeb1bf618ad094266d4fc3c968c2088f677454c288c67ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f53a8863ac75655461cea8f9"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5448d519713e09413719431c802f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51073ad3"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608335c09dc94ccf682f9951cdfc501bfe47b9c9189a6fc7b404d120258506341a6d802857322fbd20d3e5dae05b95c88793fa83db1cb08e7d8008d1599b6209d78336e24839724c191b2a52a80448306e0daa84a3fdb566661a37e11"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a27ae3b79d68d89da9bf25bc27139ae65a324918a5f9b7828181e52cf373c84f35b639b7fccbb985b6f2fa56aea0c18f531203497b8bbd3a07ceb5926f1cab74d14bd66486d9a91eba99059a98bd1cd25876b2af5a76c3e9eed554ed72ea952b603bf"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e9690289e9409ddb1b99768eafe1623da896faf7e1114bebeadc1be30829b6f8af707d85c298f4f0ff4d9438aef948335612ae921e76d411c3a9111df62d27eaf871959ae0062b5492a0feb98ef3ed4af277f5395172dbe5c311918ea0074ce0036454f620"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a11251652eacfa9497b31cd3c409ce2e45cfe6c0a016967316c426bd26f619eab5d70af9a418b845c608840390f361630bd497b1ab44019316357c61dbe091ce72fc16dc340ac3d6e009e050b3adac4b5b2c92e722cffdc46501531956"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833acc61c8fdc114a2010ce8038c853e121e1544985133fccdd0a2d507e8e615e611e9a0ba4f47915f49e53d721816a9198e8b30f12d20ec3689989175f1bf7a300eee0d9321fad8da232ece6efb8e9fd81b42ad161f6b9550a069e66b11b40487a5f5059"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff96adaab0613a6146cdaabe498c3a94e529d3fc1da2bd08edf54ed64d40dcd6777647eac51d8277d70219a9694334a68bc8f0f23e20b0ff70ada6f844542dfa32cd4204ca1846ef76d811cdb296f65e260227f477aa7aa008bac878f72257484f2b6c95"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca2054d742022da6fdda444ebc384b04a54c3ac5839b49da7d39f6d8a9db03deab32aade156c1c0311e9b3435cde0ddba0dce7b26a376cad121294b689193508dd63151603c6ddb866ad16c2ee41585d1633a2cea093bea714f4c5d6b903522045b20395c83"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f18a2cfdd73c6e39dd75ce7c1c6e3ef238fd54465f053b25d21044ccb2093beb015015532b108313b5829c3621ce324b8e14229091b7c93f32db2e4e63126a377d2a63a3597997d4f1cba59309cb4af240ba70cebff9a23d5e3ff0cdae2cfd54e070022"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a5707c321c83361793b9af62a40f43b523df1c8633cecb4cd14d00bdc79c78fca5165b863893f6d38b02ff7236c5a9a8ad2dba87d24c547cab046c29fc5bc1ed142e1de4763613bb162a5a538e6ef05ed05199d751f9eb58d332791b8d73fb74e4fce95"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e781798a8b20534be1ca9eb2ae2df3fae2ea60e48c6fb0b850b1385b5de0fe460dbe9d9f9b0d8db4435da75c601156df9d047f4ede008732eb17adc05d96180f8a73548522840779e6062d643b79478a6e8dbce68927f36ebf676ffa7d72d5f68f050b119c8"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a635fe51a27db045a567c1ad51be5aa34c01c6651c4d9b5b5ac5d0fd58cf18dd61a47778566b797a8c67df7b1d60b97b19288d2d877bb2df417ace009dcb0241ca1257d62712b6a4043b4ff33f690d849da91ea3bf711ed583cb7b7a7da2839ba71309bbf"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78b4e2ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde49d764c270176e53e97bdffa58d549073f2c660be0e81293767ed4e4929f9ad34bbb39a529334c57c4a381ffd2a6d4bfdbf1482651b172aa883cc13408fa67758a3e47503f93f87720a3177325f7823251b85275f64636a8f1d599c2e49722f42e93893"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7b77304bd55fe73af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713087d1914f7f312147e247f87eb2d4ffef0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a5cc327a8ec470f4013226f"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816941a26d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f69131c23d611ce11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e"},
};

// The period of 251 does not divide the chunk size, so chunks differ from their neighbours: chunk
// 0 starts with 0, chunk 1 with 1024 % 251 = 20. An implementation that swapped or repeated chunks
// would therefore give another digest.
std::vector<std::uint8_t> vector_input(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// The size of the span handed to finalize chooses how much output is written, so the same helper
// can ask for the 32-byte digest or for more. The hasher is taken as const, so a caller can go on
// using it afterwards.
std::string hex_of(const Blake3& h, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  h.finalize(out);
  return qv::core::to_hex(out);
}

TEST(Blake3, PublishedVectorsWholeAndSplit) {
  // A fixed seed makes the random piece sizes below the same on each run. The generator is shared
  // by the whole test, so a skipped lane count shifts the sizes that later ones draw.
  std::mt19937 rng(7);
  for (std::size_t lanes : {1, 8, 16}) {
  // The lane count is not an argument of the hasher, so it has to be set before the hashers below
  // are created. A count that is turned down is skipped rather than failed.
  if (!qv::scan::blake3_use_lanes(lanes)) continue;
  SCOPED_TRACE(std::to_string(lanes) + " lanes");
  for (const auto& v : kVectors) {
    const auto input = vector_input(v.len);
    const std::string want = v.hex;
    // 131 bytes make 262 digits. This catches a vector that was cut short in the table before it
    // is blamed on the hasher.
    ASSERT_EQ(want.size(), 262u) << v.len;

    Blake3 whole;
    whole.update(input);
    EXPECT_EQ(hex_of(whole, 131), want) << v.len;
    // The plain digest is the first 32 bytes of the extended output, hence 64 digits. It is taken
    // from the hasher that was finalized just above, so this also shows that finalizing leaves the
    // state intact.
    EXPECT_EQ(qv::core::to_hex(whole.digest()), want.substr(0, 64)) << v.len;

    // The digest must not depend on how the input arrives.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1024}, std::size_t{0}}) {
      // Each piece size needs a fresh hasher, because update adds to what was fed before.
      Blake3 split;
      std::size_t at = 0;
      // For the vector of length 0 this loop does not run, so a hasher that got no update at all
      // is checked there.
      while (at < input.size()) {
        // A piece of 0 stands for random sizes from 1 to 3,000. The added 1 keeps the loop moving.
        std::size_t n = piece ? piece : 1 + rng() % 3000;
        // Shortens the last piece: 1,025 bytes in pieces of 1,024 arrive as 1,024 and then 1.
        n = std::min(n, input.size() - at);
        split.update(std::span(input).subspan(at, n));
        at += n;
      }
      EXPECT_EQ(hex_of(split, 131), want) << v.len << " in pieces of " << piece;
    }
  }
  }
}

// Runs a digest tool on a file; its first word is the hex digest.
std::string tool_digest(const std::string& tool, const std::filesystem::path& file) {
  // The command goes through a shell, and the quotes keep a path with spaces in one word. This
  // holds as long as the path has no single quote itself.
  std::string cmd = tool + " '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[256] = {};
  // If the tool cannot run or prints nothing, fgets returns null and the result is empty, which
  // then fails the caller's comparison. One line is enough, as the digest stands at its start.
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  // Without a space find gives npos, and substr then returns the whole string, so empty output
  // stays empty.
  return out.substr(0, out.find(' '));
}

TEST(FileHashing, MatchesB3sumAndSha256sumOnRandomFiles) {
  qv::test::TempDir dir;
  // A fixed seed, so that a failing size fails again with the same bytes.
  std::mt19937_64 rng(42);
  // Sizes around the chunk, the 1 MiB read block and the parallel subtree boundaries.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1025}, std::size_t{65536}, std::size_t{1} << 20,
                           (std::size_t{1} << 20) + 1, (std::size_t{5} << 20) + 12345, std::size_t{9} << 20}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    auto file = dir / ("f" + std::to_string(size));
    qv::test::write_file(file, data);
    // Computed once per size, outside the lane loop, because the lane count concerns BLAKE3 alone.
    auto sha = qv::scan::sha256_file_hex(file);
    ASSERT_TRUE(sha) << size;
    // The reference does not depend on the lane setting of this process, so one run of the tool
    // serves each pass of the loop.
    const std::string want = tool_digest("b3sum", file);
    for (std::size_t lanes : {1, 8, 16}) {
      if (!qv::scan::blake3_use_lanes(lanes)) continue;
      auto b3 = qv::scan::blake3_file_hex(file);
      // Must stop the test here, as the next line dereferences the result.
      ASSERT_TRUE(b3) << size;
      EXPECT_EQ(*b3, want) << size << " in " << lanes << " lanes";
    }
    EXPECT_EQ(*sha, tool_digest("sha256sum", file)) << size;
  }
}

// "sha256" is recognised in upper, lower or mixed case, while the other names in the table, the
// empty one included, fall back to BLAKE3 instead of failing.
TEST(CalculateHash, AlgorithmNameAndReply) {
  qv::test::TempDir dir;
  auto file = dir / "abc.txt";
  qv::test::write_file(file, "abc");
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string b3_abc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
  struct Case {
    const char* algorithm;
    // The reply names the algorithm that was used, not the one asked for: "md5" comes back as
    // "blake3".
    const char* reply_algorithm;
    std::string hex;
  };
  const Case cases[] = {
      {"sha256", "sha256", sha_abc}, {"SHA256", "sha256", sha_abc}, {"Sha256", "sha256", sha_abc},
      {"blake3", "blake3", b3_abc},  {"md5", "blake3", b3_abc},     {"", "blake3", b3_abc},
      {"sha-256", "blake3", b3_abc},
  };
  qv::test::CommandHarness h;
  for (const auto& c : cases) {
    auto r = h.ok("calculate_hash", {{"path", file.string()}, {"algorithm", c.algorithm}});
    // Comparing whole dumps catches a field too many or too few as well as a wrong value.
    EXPECT_EQ(r.dump(), qv::core::json({{"path", file.string()}, {"algorithm", c.reply_algorithm}, {"hex", c.hex}}).dump())
        << c.algorithm;
  }
  // The order of the fields is checked on the raw text. An absent "hex" would give npos and still
  // pass the second comparison, but the dumps above have already shown that the field is there.
  auto raw = h.call("calculate_hash", {{"path", file.string()}, {"algorithm", "sha256"}});
  EXPECT_LT(raw.text.find("\"path\""), raw.text.find("\"algorithm\""));
  EXPECT_LT(raw.text.find("\"algorithm\""), raw.text.find("\"hex\""));

  // A path written differently is echoed as given.
  std::string odd = dir.path().string() + "//abc.txt";
  EXPECT_EQ(h.ok("calculate_hash", {{"path", odd}, {"algorithm", "blake3"}})["path"], odd);

  // The empty file has the standard empty digests.
  auto empty = dir / "empty";
  qv::test::write_file(empty, "");
  EXPECT_EQ(h.ok("calculate_hash", {{"path", empty.string()}, {"algorithm", "sha256"}})["hex"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The same 64 digits that begin the vector of length 0 above.
  EXPECT_EQ(h.ok("calculate_hash", {{"path", empty.string()}, {"algorithm", "blake3"}})["hex"],
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(CalculateHash, UnreadablePathsAreIoErrors) {
  qv::test::TempDir dir;
  auto fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  qv::test::CommandHarness h;
  // A directory, a path that does not exist, a FIFO and a name with a NUL byte in it. The explicit
  // length of 2 keeps that NUL, which would otherwise end the literal at once.
  for (const std::string& p : {dir.path().string(), (dir / "missing").string(), fifo.string(),
                               (dir / "abc").string() + std::string("\0x", 2)}) {
    // Each algorithm has its own file function, so both must turn these paths down.
    for (const char* alg : {"blake3", "sha256"}) {
      // A FIFO is refused at once instead of waiting for a writer.
      EXPECT_TRUE(h.err("calculate_hash", {{"path", p}, {"algorithm", alg}}).starts_with("IO error: ")) << p;
    }
  }
}

}  // namespace
