#pragma once
// Writers of the image-library blocks: the image ids (0xab1), the records of
// chosen images (0xbb1), their thumbnail names (0xdb1), and the thumbnail
// data (0xcb1), which a background read job sends later instead of the block.
// Each takes the model mutex and returns the bytes it wrote.
#include <cstdint>

class CArmToHostAnswer;

uint32_t writeImageLibImageNum(CArmToHostAnswer& answer);            // 0xab1
uint32_t writeImageLibImageInfo(CArmToHostAnswer& answer);           // 0xbb1
uint32_t writeImageLibImageThumbnailData(CArmToHostAnswer& answer);  // 0xcb1
uint32_t writeImageLibImageThumbnailInfo(CArmToHostAnswer& answer);  // 0xdb1
