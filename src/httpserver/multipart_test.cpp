#include "httpserver/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::httpserver {
namespace {

constexpr std::string_view kB = "------------------------ce7d8e241035d711";

// A body as curl -F writes it: each part's head and bytes, then the close
// delimiter.
std::string Body(const std::vector<std::pair<std::string, std::string>>& parts, std::string_view boundary = kB) {
  std::string s;
  for (const auto& [head, bytes] : parts) {
    s += "--" + std::string(boundary) + "\r\n" + head + "\r\n\r\n" + bytes + "\r\n";
  }
  return s + "--" + std::string(boundary) + "--\r\n";
}

std::string Field(std::string_view name) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"";
}

struct Read {
  std::vector<FormPart> parts;
  FormStatus end = FormStatus::kEnd;
  FormPart last{};  // what came with the status that ended the reading
};

Read ReadAll(std::string_view body, bool cut = false, std::string_view boundary = kB) {
  FormReader reader(body, boundary, cut);
  Read out;
  FormPart p;
  for (;;) {
    const FormStatus s = reader.Next(p);
    if (s != FormStatus::kPart) {
      out.end = s;
      out.last = p;
      EXPECT_EQ(reader.Next(p), s) << "the reader stays where it stopped";
      return out;
    }
    out.parts.push_back(p);
  }
}

TEST(FormBoundaryTest, ReadsTheBoundaryOfFormDataOnly) {
  const struct {
    std::string type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=" + std::string(kB), std::string(kB)},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; boundary=x;", "x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends with space \"", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/form-data; boundary=" + std::string(70, 'a'), std::string(70, 'a')},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=\"a", std::nullopt},
      {"multipart/form-data; boundary=\"a{b\"", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = FormBoundary(c.type);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.boundary) << c.type;
  }
  EXPECT_TRUE(IsFormData(" multipart/form-data ; x"));
  EXPECT_FALSE(IsFormData("multipart/form-datas"));
}

TEST(FormReaderTest, ReadsCurlsPartsInPlace) {
  const std::string body =
      Body({{Field("file") + "; filename=\"a b.jpg\"\r\nContent-Type: image/jpeg", "\xff\xd8\r\n--x"},
            {Field("type"), "face"},
            {Field("type"), ""}});
  const Read r = ReadAll(body);
  ASSERT_EQ(r.end, FormStatus::kEnd);
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[0].name, "file");
  EXPECT_EQ(r.parts[0].filename, "a b.jpg");
  EXPECT_EQ(r.parts[0].content_type, "image/jpeg");
  EXPECT_EQ(r.parts[0].body, "\xff\xd8\r\n--x");  // a dash line that is not the boundary is data
  EXPECT_EQ(r.parts[1].name, "type");
  EXPECT_EQ(r.parts[1].body, "face");
  EXPECT_EQ(r.parts[1].filename, "");
  EXPECT_EQ(r.parts[2].body, "");
  for (const FormPart& p : r.parts) {
    EXPECT_GE(p.body.data(), body.data());  // views into the body, not copies
    EXPECT_LE(p.body.data() + p.body.size(), body.data() + body.size());
  }
}

TEST(FormReaderTest, TakesAPreambleTransportPaddingAndAnEpilogue) {
  const std::string body = "preamble\r\n--" + std::string(kB) + " \t\r\n" + Field("a") + "\r\n\r\n1\r\n--" +
                           std::string(kB) + "--epilogue --" + std::string(kB);
  const Read r = ReadAll(body);
  ASSERT_EQ(r.end, FormStatus::kEnd);
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].body, "1");
}

TEST(FormReaderTest, RefusesBrokenBodies) {
  const std::string d = "--" + std::string(kB);
  const struct {
    std::string what, body;
  } cases[] = {
      {"empty", ""},
      {"no boundary at all", "hello"},
      {"no close delimiter", d + "\r\n" + Field("a") + "\r\n\r\n1"},
      {"garbage after the boundary", d + "x\r\n" + Field("a") + "\r\n\r\n1\r\n" + d + "--"},
      {"no head", d + "\r\n\r\n1\r\n" + d + "--"},
      {"not form-data", d + "\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n" + d + "--"},
      {"no name", d + "\r\nContent-Disposition: form-data\r\n\r\n1\r\n" + d + "--"},
      {"empty name", d + "\r\n" + Field("") + "\r\n\r\n1\r\n" + d + "--"},
      {"two names", d + "\r\n" + Field("a") + "; name=b\r\n\r\n1\r\n" + d + "--"},
      {"two dispositions", d + "\r\n" + Field("a") + "\r\n" + Field("b") + "\r\n\r\n1\r\n" + d + "--"},
      {"unclosed quote", d + "\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n" + d + "--"},
      {"folded line", d + "\r\n" + Field("a") + "\r\n x\r\n\r\n1\r\n" + d + "--"},
      {"bare LF in a line", d + "\r\n" + Field("a") + "\nX: y\r\n\r\n1\r\n" + d + "--"},
      {"head too long",
       d + "\r\n" + Field("a") + "\r\nX: " + std::string(kMaxPartHead, 'x') + "\r\n\r\n1\r\n" + d + "--"},
      {"too many lines",
       [&] {
         std::string s = d + "\r\n" + Field("a");
         for (size_t i = 0; i < kMaxPartHeaderLines; ++i) s += "\r\nX: y";
         return s + "\r\n\r\n1\r\n" + d + "--";
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAll(c.body).end, FormStatus::kMalformed) << c.what;
  }
  EXPECT_EQ(ReadAll(Body({{Field("a"), "1"}}), false, "").end, FormStatus::kMalformed) << "no boundary";
}

TEST(FormReaderTest, TellsABodyCutAtTheLimitByWhereItEnds) {
  const std::string body = Body({{Field("type"), "face"}, {Field("file"), std::string(1000, 'x')}});
  const size_t file_at = body.find("xxx");
  // Cut inside the file's bytes: the part comes with what there is.
  Read r = ReadAll(std::string_view(body).substr(0, file_at + 10), true);
  EXPECT_EQ(r.end, FormStatus::kCut);
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.last.name, "file");
  EXPECT_EQ(r.last.body, std::string(10, 'x'));
  // Cut inside the file's head: no name yet.
  r = ReadAll(std::string_view(body).substr(0, body.find("name=\"file") + 3), true);
  EXPECT_EQ(r.end, FormStatus::kCut);
  EXPECT_EQ(r.last.name, "");
  // Cut inside the delimiter after the file.
  const size_t close = body.rfind("\r\n--");
  r = ReadAll(std::string_view(body).substr(0, close + 6), true);
  EXPECT_EQ(r.end, FormStatus::kCut);
  EXPECT_EQ(r.last.name, "file");
  // The same ends of a body that was not cut are malformed.
  EXPECT_EQ(ReadAll(std::string_view(body).substr(0, file_at + 10)).end, FormStatus::kMalformed);
  EXPECT_EQ(ReadAll(std::string_view(body).substr(0, close + 6)).end, FormStatus::kMalformed);
  // A whole body flagged cut still reads to its end.
  EXPECT_EQ(ReadAll(body, true).end, FormStatus::kEnd);
}

}  // namespace
}  // namespace tavrel::httpserver
