// The shaper and CoDel functions as they were (bench/today/*.cpp), on the
// library's structures: the baseline of bench/shaper.cpp.
#pragma once

#include "codel.h"
#include "shaper.h"

// Token-bucket shaping over CoDel queues: input lets a packet pass or queues it by priority, and
// output sends queued ones as tokens allow.
void today_codel_init(struct codel_queue *queue, u32 maxpacket);
void today_codel_purge(struct codel_queue *queue);
int today_codel_enqueue(struct codel_queue *queue, struct packet *packet, u32 now);
struct packet *today_codel_dequeue(struct codel_queue *queue, u32 now);
struct packet *today_codel_dequeue_drop(struct codel_queue *queue, u32 now, struct packet *packet, int ok);
u32 today_codel_invsqrt(u32 x, u32 y);

void today_shaper_init(struct shaper *shaper, const struct shaper_hooks *hooks, u32 minburst, u32 context);
// Rate 0 drains the queues and ends shaping; 8000000 bits per second limits queue 7 to 1000000 /
// 16 = 62500 bytes.
void today_shaper_set_rate(struct shaper *shaper, u32 rate, u32 burst);
int today_shaper_input(struct shaper *shaper, struct packet *packet);
// Returns -1 while a packet waits in _next for tokens, which keeps the timer going.
int today_shaper_output(struct shaper *shaper);
// Sends what is held without taking tokens, then cancels the timer.
void today_shaper_drain(struct shaper *shaper);
void today_shaper_purge(struct shaper *shaper);
u32 today_shaper_length(const struct shaper *shaper);
u32 today_shaper_backlog(const struct shaper *shaper);
u32 today_shaper_drops(const struct shaper *shaper);
