-- wrk script: every request a different level-10 tile around the set
-- (columns 128..767, rows 192..831: re in [-2, 0.5], im in [-1.25, 1.25]),
-- so none is in the cache; counts the statuses of all threads.
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  n = id * 1000003
  counts = {}
end

function request()
  n = n + 1
  local k = (n * 7919) % (640 * 640)
  local column = 128 + k % 640
  local row = 192 + math.floor(k / 640)
  return wrk.format("GET", "/tile/10/" .. column .. "/" .. row .. ".png")
end

function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
end

function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("counts")) do
      total[status] = (total[status] or 0) + count
    end
  end
  for status, count in pairs(total) do
    io.write(string.format("status %d: %d (%.0f/s)\n", status, count,
                           count / (summary.duration / 1e6)))
  end
end
