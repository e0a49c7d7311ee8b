#include "platform/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "base/error.h"

namespace tavrel::platform {
namespace {

Error MdnsError(std::string_view what, int code) {
  return Error("mdns: " + std::string(what) + ": " + avahi_strerror(code), "mdns");
}

// An avahi text list; freed with the holder.
struct StringList {
  explicit StringList(const TxtRecord& txt) {
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) {
      list = avahi_string_list_add_pair(list, it->first.c_str(), it->second.c_str());
    }
  }
  ~StringList() { avahi_string_list_free(list); }
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
  AvahiStringList* list = nullptr;
};

}  // namespace

// Everything below is touched on the poll's thread, or with its lock held.
struct MdnsAdvertiser::State {
  MdnsService service;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  ~State() {
    // The client frees its groups; the poll stopped before.
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);
  }

  // Adds and commits the service; the avahi error code, 0 on success.
  int Publish() {
    if (!group) {
      group = avahi_entry_group_new(client, &State::OnGroup, this);
      if (!group) return avahi_client_errno(client);
    }
    StringList txt(service.txt);
    int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                  service.name.c_str(), service.type.c_str(), nullptr, nullptr,
                                                  service.port, txt.list);
    if (rc == AVAHI_ERR_COLLISION) {
      Rename();
      return Publish();
    }
    if (rc < 0) return rc;
    return avahi_entry_group_commit(group);
  }

  void Rename() {
    char* alt = avahi_alternative_service_name(service.name.c_str());
    service.name = alt;
    avahi_free(alt);
  }

  static void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* user) {
    auto* self = static_cast<State*>(user);
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    self->Rename();
    avahi_entry_group_reset(g);
    self->Publish();
  }

  static void OnClient(AvahiClient* c, AvahiClientState state, void* user) {
    auto* self = static_cast<State*>(user);
    // A daemon that restarted (or renamed the host) takes the service again.
    if ((state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) && self->group) {
      avahi_entry_group_reset(self->group);
    } else if (state == AVAHI_CLIENT_S_RUNNING && self->client == c &&
               (!self->group || avahi_entry_group_is_empty(self->group))) {
      self->Publish();
    }
  }
};

std::unique_ptr<MdnsAdvertiser> MdnsAdvertiser::Start(MdnsService service) {
  auto s = std::make_unique<State>();
  s->service = std::move(service);
  s->poll = avahi_threaded_poll_new();
  if (!s->poll) throw Error("mdns: cannot make the poll", "mdns");
  int error = 0;
  s->client = avahi_client_new(avahi_threaded_poll_get(s->poll), AvahiClientFlags(0), &State::OnClient, s.get(), &error);
  if (!s->client) throw MdnsError("no avahi-daemon", error);
  // A daemon still registering its host name publishes from the callback.
  if (avahi_client_get_state(s->client) == AVAHI_CLIENT_S_RUNNING) {
    if (int rc = s->Publish(); rc < 0) throw MdnsError("publish", rc);
  }
  if (avahi_threaded_poll_start(s->poll) < 0) throw Error("mdns: cannot start the poll", "mdns");
  return std::unique_ptr<MdnsAdvertiser>(new MdnsAdvertiser(std::move(s)));
}

MdnsAdvertiser::MdnsAdvertiser(std::unique_ptr<State> state) : s_(std::move(state)) {}

MdnsAdvertiser::~MdnsAdvertiser() { avahi_threaded_poll_stop(s_->poll); }

void MdnsAdvertiser::UpdateTxt(const TxtRecord& txt) {
  avahi_threaded_poll_lock(s_->poll);
  s_->service.txt = txt;
  StringList list(txt);
  if (s_->group && !avahi_entry_group_is_empty(s_->group)) avahi_entry_group_update_service_txt_strlst(s_->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                              s_->service.name.c_str(), s_->service.type.c_str(), nullptr, list.list);
  avahi_threaded_poll_unlock(s_->poll);
}

std::string MdnsAdvertiser::Name() const {
  avahi_threaded_poll_lock(s_->poll);
  std::string name = s_->service.name;
  avahi_threaded_poll_unlock(s_->poll);
  return name;
}

std::string MdnsInstanceName(std::string_view name) {
  if (name.size() <= 63) return std::string(name);
  size_t end = 63;
  // Back off continuation bytes (10xxxxxx) so the cut falls before a
  // character's first byte.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

}  // namespace tavrel::platform
