-- wrk script that keeps each connection's own latency histogram, to see whether
-- a tail comes from a few connections that wait while the others are served.
-- wrk's callbacks do not say which connection they are for, so run it with as
-- many threads as connections (-t N -c N): each thread then holds one
-- connection, and its histogram is that connection's. Latency is taken in Lua
-- (LuaJIT's FFI, CLOCK_MONOTONIC) from the request's write to its response,
-- in quarter-octave buckets of microseconds (as the server's turn statistics).
-- done() prints wrk's summary line (WRK_JSON, as stats.lua) and one line of
-- per-connection figures (WRK_CONNS): the spread of the connections' p99s,
-- the worst connections, and the spread of their request counts (fairness).
local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } conn_latency_timespec;
int clock_gettime(int clk, conn_latency_timespec *ts);
]]
local ts = ffi.new("conn_latency_timespec")
local function now_us()
  ffi.C.clock_gettime(1, ts)
  return tonumber(ts.tv_sec) * 1000000 + math.floor(tonumber(ts.tv_nsec) / 1000)
end

local function bucket_of(v)
  if v < 4 then return v end
  local e = 2
  while v >= 2 ^ (e + 1) do e = e + 1 end
  local sub = math.floor(v / 2 ^ (e - 2)) % 4
  return 4 + (e - 2) * 4 + sub
end

local function upper_of(b)
  if b < 4 then return b end
  local e = math.floor((b - 4) / 4) + 2
  local sub = (b - 4) % 4
  return (4 + sub) * 2 ^ (e - 2) + 2 ^ (e - 2) - 1
end

-- the main state: every thread, as setup() saw it
local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

-- each thread's state (read back in done() through thread:get)
hist = {}
count = 0
worst = 0
local sent_at = nil
local req = nil

function init(args)
  req = wrk.format(nil, nil)
end

function request()
  sent_at = now_us()
  return req
end

function response(status, headers, body)
  if sent_at == nil then return end
  local d = now_us() - sent_at
  sent_at = nil
  if d < 0 then d = 0 end
  local b = bucket_of(d)
  hist[b] = (hist[b] or 0) + 1
  count = count + 1
  if d > worst then worst = d end
end

local function percentile(h, n, mx, p)
  if n == 0 then return 0 end
  local rank = math.max(1, math.ceil(p * n))
  local seen = 0
  for b = 0, 251 do
    seen = seen + (h[b] or 0)
    if seen >= rank then return math.min(upper_of(b), mx) end
  end
  return mx
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'WRK_JSON {"requests":%d,"duration_us":%d,"bytes":%d,"rps":%.1f,' ..
    '"p50_us":%d,"p90_us":%d,"p99_us":%d,"mean_us":%.1f,"max_us":%d,' ..
    '"err_connect":%d,"err_read":%d,"err_write":%d,"err_status":%d,"err_timeout":%d}\n',
    summary.requests, summary.duration, summary.bytes,
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.mean, latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
  local conns = {}
  local all, all_n, all_max = {}, 0, 0
  for i, t in ipairs(threads) do
    local h, n, mx = t:get("hist") or {}, t:get("count") or 0, t:get("worst") or 0
    for b, k in pairs(h) do all[b] = (all[b] or 0) + k end
    all_n = all_n + n
    if mx > all_max then all_max = mx end
    table.insert(conns, { id = i, n = n, p50 = percentile(h, n, mx, 0.5),
      p99 = percentile(h, n, mx, 0.99), max = mx })
  end
  if #conns == 0 then return end
  table.sort(conns, function(a, b) return a.p99 < b.p99 end)
  local function at(q) return conns[math.max(1, math.ceil(q * #conns))].p99 end
  local least, most = nil, 0
  for _, c in ipairs(conns) do
    if least == nil or c.n < least then least = c.n end
    if c.n > most then most = c.n end
  end
  local w = {}
  for k = #conns, math.max(1, #conns - 4), -1 do
    local c = conns[k]
    table.insert(w, string.format('{"conn":%d,"requests":%d,"p50_us":%d,"p99_us":%d,"max_us":%d}',
      c.id, c.n, c.p50, c.p99, c.max))
  end
  io.write(string.format(
    'WRK_CONNS {"conns":%d,"samples":%d,"p50_us":%d,"p99_us":%d,"max_us":%d,' ..
    '"conn_p99_min_us":%d,"conn_p99_median_us":%d,"conn_p99_p90_us":%d,"conn_p99_max_us":%d,' ..
    '"conn_requests_min":%d,"conn_requests_max":%d,"worst":[%s]}\n',
    #conns, all_n, percentile(all, all_n, all_max, 0.5), percentile(all, all_n, all_max, 0.99), all_max,
    conns[1].p99, at(0.5), at(0.9), conns[#conns].p99, least or 0, most, table.concat(w, ",")))
end
