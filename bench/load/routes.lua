-- wrk script: every connection's thread takes the four GET routes in turn.
--   DETAIL_ID (environment): the activity id asked for on /activities/<id>.
local paths = {
  "/health",
  "/",
  "/activities?limit=50",
  "/activities/" .. (os.getenv("DETAIL_ID") or "1"),
}
local next_path = 0

request = function()
  next_path = next_path % #paths + 1
  return wrk.format("GET", paths[next_path])
end
