// The byte ring of the serial driver's queues, shared by a thread and the driver's interrupt
// side. Callers hold the kernel lock (or run in the interrupt) around each call.
#pragma once

#include <cstdint>

#include "kit/serial.h"

bool queue_full(const io_queue& q);
// Appends b to a queue that is not full.
void queue_put(io_queue& q, uint8_t b);
// Takes the oldest byte of a queue that is not empty.
uint8_t queue_take(io_queue& q);
// A byte received into the queue: dropped when the queue is full, the queued ones keeping their
// order.
void queue_receive(io_queue& q, uint8_t b);
