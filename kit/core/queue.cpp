// The serial queues' byte ring; on the chip it runs from ITCM, as the UART interrupt uses it.
#include "kit/core/queue.h"

#include "kit/placement.h"

KIT_ITCM_CODE bool queue_full(const io_queue& q) {
  return q.count == q.size;
}

KIT_ITCM_CODE void queue_put(io_queue& q, uint8_t b) {
  size_t tail = q.head + q.count;
  if (tail >= q.size) tail -= q.size;
  q.buffer[tail] = b;
  q.count++;
}

KIT_ITCM_CODE uint8_t queue_take(io_queue& q) {
  const uint8_t b = q.buffer[q.head];
  q.head = q.head + 1 == q.size ? 0 : q.head + 1;
  q.count--;
  return b;
}

KIT_ITCM_CODE void queue_receive(io_queue& q, uint8_t b) {
  if (!queue_full(q)) queue_put(q, b);
}
