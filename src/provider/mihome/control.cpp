#include "provider/mihome/control.h"

#include "provider/mihome/miss/client.h"
#include "provider/mihome/miss/commands.h"
#include "provider/mihome/miss/errors.h"
#include "provider/mihome/miss/producer.h"
#include "provider/mihome/miss/speaker.h"

namespace tavrel::provider::mihome {
namespace {

constexpr std::chrono::milliseconds kStepWait{800};
constexpr std::chrono::milliseconds kSpeakerWait{3'000};

miss::ControlView& Control(const std::shared_ptr<live::Producer>& producer) {
  auto* view = dynamic_cast<miss::ControlView*>(producer.get());
  if (view == nullptr || !view->client()) throw Error(kErrNoControl);
  return *view;
}

}  // namespace

int MotorOperation(std::string_view direction) {
  if (direction == "left") return 1;
  if (direction == "right") return 2;
  if (direction == "up") return 3;
  if (direction == "down") return 4;
  return 0;
}

StepResult MotorStep(std::stop_token stop, const std::shared_ptr<live::Producer>& producer,
                     const std::string& direction) {
  const int op = MotorOperation(direction);
  if (op == 0) throw Error("mihome: direction " + direction);
  auto result = Control(producer).client()->MotorStep(stop, op, kStepWait);
  if (result.error) std::rethrow_exception(result.error);
  StepResult out;
  if (!result.reply) return out;
  const miss::MotorReply reply = miss::ParseMotorReply(result.reply->body);
  out.answered = true;
  out.code = int(reply.ret);
  out.position = {reply.angle, reply.elevation, reply.has_position};
  return out;
}

std::unique_ptr<Speaker> OpenCameraSpeaker(std::stop_token stop, const std::shared_ptr<live::Producer>& producer,
                                           const std::string& codec) {
  miss::ControlView& view = Control(producer);
  try {
    return std::move(view.client()->OpenSpeaker(stop, codec, view.TalkCodec(), kSpeakerWait).first);
  } catch (const Error& e) {
    if (e.Is(miss::kErrSpeakerRefused)) throw Error(kErrSpeakerBusy);
    throw;
  }
}

}  // namespace tavrel::provider::mihome
