// Promise.withResolvers for Node versions before 22, which some libp2p modules call. Imported
// ahead of them so that it is in place before any of their code runs.
if (!Promise.withResolvers) {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
