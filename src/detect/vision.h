#pragma once

#include <functional>
#include <iostream>
#include <memory>

#include "detect/camera_loop.h"

namespace brevakt::detect {

// What the detection side needs from the rest of the system.
struct VisionHooks {
  CameraLoop::Opener open;                               // the camera (or a file source)
  CameraLoop::PopShotEvent pop;                          // the gun link's shot events
  HitDispatch::AddResult addResult;                      // the gun link's pending results
  HitDispatch::PublishScore publish;                     // the score report
  common::Fatal fatal = [](const std::string&, int) {};  // a file the calibration needs is lost
  // The target's identity for the shot journal; without it no journal is kept.
  std::function<std::string()> targetId{};
  ShotJournal::Settings journal{};  // its path is taken relative to the working directory
  // The verification pictures' folder (relative to the working directory) and how many are kept.
  VerificationPictures::Settings pictures{};
};

// The detection side wired together: the capture shared by the camera loop and the calibration,
// the background image writer, the verification pictures, the detection files, the centre
// detection, the shot journal, the hit dispatch and the camera loop. The calibration values, the
// shared operator values and the shot cache belong to the caller. Run camera.cameraMain in a task
// of its own.
class Vision {
 public:
  Vision(CameraLoop::Settings settings, Calibration& calibration, shottings::Values& shared,
         cache::Cache<resultPoint>& shotCache, VisionHooks hooks,
         std::ostream& fileMessages = std::cout);

  SharedCapture capture;
  ImageWriter images;
  VerificationPictures pictures;
  DetectionFiles files;
  CenterDetection center;
  std::unique_ptr<ShotJournal> journal;  // null without hooks.targetId
  HitDispatch dispatch;
  CameraLoop camera;
};

}  // namespace brevakt::detect
