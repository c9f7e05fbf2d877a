#include "detect/vision.h"

namespace brevakt::detect {

Vision::Vision(CameraLoop::Settings settings, Calibration& calibration, shottings::Values& shared,
               cache::Cache<resultPoint>& shotCache, VisionHooks hooks, std::ostream& fileMessages)
    : files(settings.workDir, calibration, shared, fileMessages),
      center(calibration, files, shared, &images, {settings.workDir, settings.savePath}),
      dispatch(calibration, shared.dataList, shotCache, std::move(hooks.addResult),
               std::move(hooks.publish)),
      camera(settings, capture, std::move(hooks.open), files, center, calibration, dispatch,
             std::move(hooks.pop), shotCache, &images, std::move(hooks.cameraFault),
             std::move(hooks.fatal)) {
  center.setPrecise(settings.precise);
}

}  // namespace brevakt::detect
