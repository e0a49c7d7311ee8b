// Test fixture of the sample routes: the whole hub (api_testing.h) with
// the gallery recognition opens and an extractor that reads its script from
// each picture's JPEG comment (sample_testing.h), and the helpers the
// sample route tests share. Included by tests only.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "httpserver/recorder.h"
#include "vision/gallery/store.h"
#include "worker/hub/api_testing.h"
#include "worker/people/sample_testing.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker::testing {

inline std::string Text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// {"sample_ids": ids}
inline std::string Ids(const std::vector<std::string>& ids) { return json::Dump(json::Json{{"sample_ids", ids}}); }

class SampleApiTest : public CameraApiTest {
 protected:
  void Configure(Config& c) override { c.gallery_extractor = &extractor_; }
  void TearDown() override {
    extractor_.Open();
    worker_.reset();  // its gallery's jobs use the extractor
  }

  gallery::Store& G() { return *worker_->recognition().Gallery(); }
  std::string Person(const std::string& name = "Zelda Quux") { return G().CreatePerson(name, true).id; }
  std::string Samples(const std::string& pid) { return "/v1/people/" + pid + "/samples"; }

  httpserver::ResponseRecorder Post(const std::string& target, const std::string& body,
                                    const std::string& type = kFormType) {
    return PostTo(*mux_, target, body, type);
  }
  ApiReply Upload(const std::string& pid, const std::vector<Part>& parts) {
    return Reply(Post(Samples(pid), Form(parts)));
  }
  static ApiReply Reply(const httpserver::ResponseRecorder& w) {
    ApiReply a{w.status(), w.body(), nullptr};
    try {
      a.body = json::Parse(w.body());
    } catch (const std::exception&) {
    }
    return a;
  }
  // A face picture upload as the phone sends it.
  ApiReply UploadFace(const std::string& pid, const base::Bytes& picture) {
    return Upload(pid, {{"type", "face"}, {"source", "phone"}, {"file", Text(picture), "a.jpg"}});
  }
  std::string UploadedId(const std::string& pid, std::string_view comment) {
    const ApiReply r = UploadFace(pid, ScriptedJpeg(comment));
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.value("id", "");
  }
  gallery::Job WaitJob(const std::string& id) { return G().Wait({}, id); }
  static void ExpectError(const ApiReply& r, int status, const std::string& code, const std::string& message,
                          const std::string& what) {
    EXPECT_EQ(r.status, status) << what << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], code) << what;
    EXPECT_EQ(r.body["error"]["message"], message) << what;
  }

  CommentExtractor extractor_;
};

}  // namespace tavrel::worker::testing
