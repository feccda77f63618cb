/* A user plug-in for the tests: answers the sum of its three values, and
   for data reverses the block and answers value + length. */
#include <stdint.h>

uint32_t qkCallback_Message(uint32_t a, uint32_t b, uint32_t c) { return a + b + c; }

uint32_t qkCallback_Data(uint32_t value, uint8_t* block, uint32_t length) {
  for (uint32_t i = 0; i < length / 2; ++i) {
    uint8_t t = block[i];
    block[i] = block[length - 1 - i];
    block[length - 1 - i] = t;
  }
  return value + length;
}
