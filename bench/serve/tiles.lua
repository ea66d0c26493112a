-- wrk script: every request of a run a tile that no request of this run, of
-- any thread or connection, nor of another run against the same server has
-- asked for, so none is in the cache; prints the statuses of all threads
-- and the mean size of a tile.
--
-- The tiles lie around the set, re in [-2, 0.5] and im in [-1.25, 1.25]:
-- the 640 x 640 tiles of level 10 from column 128 and row 192. Request n of
-- a thread goes to level-10 tile n * 7919 mod 640^2 (7919 is prime to 640^2,
-- so each 640^2 requests visit every one, scattered), and within it to one
-- of its 2^40 level-30 tiles: the one numbered by the block of this run and
-- thread (1024 threads to a run) and by how often the thread has been round
-- the level-10 tiles (up to 2^10 times: 4e8 requests a thread). Runs number
-- themselves by the second they start (or by `-- RUN` after the URL) and
-- wrap after 2^20 of them.
local threads = {}

local span = 640 * 640
local fine = 2 ^ 20  -- level-30 tiles across a level-10 tile
local rounds = 2 ^ 10
local blocks = fine * fine / rounds

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  local run = tonumber(args[1]) or os.time()
  base = ((run * 1024 + id) % blocks) * rounds
  n = 0
  counts = {}
  bytes = 0
end

function request()
  local k = (n * 7919) % span
  local f = base + math.floor(n / span)
  n = n + 1
  local column = (128 + k % 640) * fine + f % fine
  local row = (192 + math.floor(k / 640)) * fine + math.floor(f / fine)
  return wrk.format("GET", string.format("/tile/30/%d/%d.png", column, row))
end

function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
  if status == 200 then
    bytes = bytes + #body
  end
end

function done(summary, latency, requests)
  local total, tiles, size = {}, 0, 0
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("counts")) do
      total[status] = (total[status] or 0) + count
    end
    size = size + thread:get("bytes")
  end
  for status, count in pairs(total) do
    io.write(string.format("status %d: %d (%.0f/s)\n", status, count,
                           count / (summary.duration / 1e6)))
  end
  if total[200] then
    io.write(string.format("mean tile: %.0f bytes\n", size / total[200]))
  end
end
