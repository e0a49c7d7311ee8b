// The 80 COCO detection classes, and which of them the hub treats as
// vehicles and animals. The object detector's class table and the rules'
// label checks both read these lists, so a label a rule accepts is always
// one the detector can report.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tavrel::base {

// The COCO class names in their usual contiguous order: index 0 to 79.
inline constexpr std::array<std::string_view, 80> kCocoNames = {
    "person",         "bicycle",    "car",           "motorcycle",    "airplane",     "bus",           "train",
    "truck",          "boat",       "traffic light", "fire hydrant",  "stop sign",    "parking meter", "bench",
    "bird",           "cat",        "dog",           "horse",         "sheep",        "cow",           "elephant",
    "bear",           "zebra",      "giraffe",       "backpack",      "umbrella",     "handbag",       "tie",
    "suitcase",       "frisbee",    "skis",          "snowboard",     "sports ball",  "kite",          "baseball bat",
    "baseball glove", "skateboard", "surfboard",     "tennis racket", "bottle",       "wine glass",    "cup",
    "fork",           "knife",      "spoon",         "bowl",          "banana",       "apple",         "sandwich",
    "orange",         "broccoli",   "carrot",        "hot dog",       "pizza",        "donut",         "cake",
    "chair",          "couch",      "potted plant",  "bed",           "dining table", "toilet",        "tv",
    "laptop",         "mouse",      "remote",        "keyboard",      "cell phone",   "microwave",     "oven",
    "toaster",        "sink",       "refrigerator",  "book",          "clock",        "vase",          "scissors",
    "teddy bear",     "hair drier", "toothbrush"};

inline constexpr int kCocoPerson = 0;
// Ascending COCO indices of the vehicle and animal classes.
inline constexpr std::array<int, 5> kCocoVehicles = {1, 2, 3, 5, 7};
inline constexpr std::array<int, 10> kCocoAnimals = {14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

template <size_t N>
constexpr std::array<std::string_view, N> CocoNamesOf(const std::array<int, N>& indices) {
  std::array<std::string_view, N> names{};
  for (size_t i = 0; i < N; ++i) names[i] = kCocoNames[indices[i]];
  return names;
}

inline constexpr std::array<std::string_view, 5> kVehicleLabels = CocoNamesOf(kCocoVehicles);
inline constexpr std::array<std::string_view, 10> kAnimalLabels = CocoNamesOf(kCocoAnimals);

// The 17 COCO body keypoints, as pose estimators give them and gestures
// read them.
inline constexpr size_t kCocoKeypointCount = 17;
enum CocoKeypoint : size_t {
  kNose = 0,
  kLeftEye = 1,
  kRightEye = 2,
  kLeftEar = 3,
  kRightEar = 4,
  kLeftShoulder = 5,
  kRightShoulder = 6,
  kLeftElbow = 7,
  kRightElbow = 8,
  kLeftWrist = 9,
  kRightWrist = 10,
  kLeftHip = 11,
  kRightHip = 12,
  kLeftKnee = 13,
  kRightKnee = 14,
  kLeftAnkle = 15,
  kRightAnkle = 16,
};

}  // namespace tavrel::base
